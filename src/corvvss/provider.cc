// snapshot provider
