// A fixed ring of the most recent text lines (StringRingBuffer) and the
// read-only view static triggers get of it (BufferIterator). Not
// thread-safe: its owner serialises every call.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace ring_buffer {

class BufferIterator {
 public:
  virtual ~BufferIterator() = default;
  // The i-th line counted from the oldest, for i below Len().
  virtual const std::string& At(size_t i) const = 0;
  virtual size_t Len() const = 0;
};

class StringRingBuffer : public BufferIterator {
 public:
  // A ring of `size` slots (at least one).
  explicit StringRingBuffer(size_t size);

  // Puts the line in the next slot, replacing the oldest once full.
  void Add(std::string line);
  const std::string& At(size_t i) const override;
  size_t Len() const override;
  size_t Cap() const { return data.size(); }
  // Every line, the oldest first.
  std::vector<std::string> GetAll() const;
  void Clear();

 private:
  std::vector<std::string> data;
  size_t pos = 0;       // the slot the next line takes
  bool filled = false;  // every slot has been written
};

}  // namespace ring_buffer
