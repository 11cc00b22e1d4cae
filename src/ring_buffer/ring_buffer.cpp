/*
 * Keeps the latest lines in a vector whose size never changes. Add writes at pos and sets filled
 * on wrapping; until then pos is the line count, afterwards it is the oldest slot.
 */
#include "ring_buffer/ring_buffer.h"

#include <algorithm>

namespace ring_buffer {

StringRingBuffer::StringRingBuffer(size_t size) : data(std::max<size_t>(size, 1)) {}

void StringRingBuffer::Add(std::string line) {
  data[pos] = std::move(line);
  pos = (pos + 1) % data.size();
  if (pos == 0) filled = true;
}

const std::string& StringRingBuffer::At(size_t i) const {
  // With three slots, adding a, b, c, d stores d, b, c and leaves pos at 1, so At(0) is b.
  return filled ? data[(pos + i) % data.size()] : data[i];
}

size_t StringRingBuffer::Len() const { return filled ? data.size() : pos; }

std::vector<std::string> StringRingBuffer::GetAll() const {
  if (!filled)
    return std::vector<std::string>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(pos));
  std::vector<std::string> out(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
  out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

void StringRingBuffer::Clear() {
  pos = 0;
  filled = false;
  for (auto& s : data) s.clear();
}

}  // namespace ring_buffer
