// A growable byte buffer that a request body is read into.
//
// Invariant: m_data_block <= m_writePtr == m_data_block + m_length and
// 0 <= m_length <= m_capacity; a block without a buffer has all four empty.
#ifndef MESSAGE_REST_MESSAGE_BLOCK_H_
#define MESSAGE_REST_MESSAGE_BLOCK_H_

class CMessage_Block {
 public:
  // An empty block: no buffer, size 0.
  CMessage_Block();
  // A block with a buffer of `size` bytes (empty with size 0 when it cannot be had).
  explicit CMessage_Block(unsigned int size);
  ~CMessage_Block();
  CMessage_Block(const CMessage_Block&) = delete;
  CMessage_Block& operator=(const CMessage_Block&) = delete;

  // Grows the buffer to newSize bytes, keeping the bytes held. 0, or -1 when newSize
  // is not larger than the current size, there is no buffer or memory runs out (the
  // block is then unchanged).
  int Resize(unsigned int newSize);

  // Counts `count` more bytes as written at the write position. 0, or -1 when they
  // do not fit the buffer (nothing is counted).
  int Advance(int count);

  char* GetDataBlock() const { return m_data_block; }
  char* GetWritePtr() const { return m_writePtr; }
  int GetCapacity() const { return m_capacity; }
  int GetLength() const { return m_length; }

 private:
  char* m_data_block;  // the buffer, owned
  char* m_writePtr;    // next byte to write
  int m_capacity;      // buffer size
  int m_length;        // bytes held
};

#endif  // MESSAGE_REST_MESSAGE_BLOCK_H_
