// libcorvguard
