// Reads a fuzzer's bytes as a stream of small fields. Past the end every
// field reads as 0, so any input is a complete description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }
    std::size_t Size() const { return size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t Word16() {
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | (Byte() << 8));
    }
    std::uint32_t Word32() {
        const std::uint32_t low = Word16();
        return low | (static_cast<std::uint32_t>(Word16()) << 16);
    }
    std::vector<std::uint8_t> Bytes(std::size_t count) {
        std::vector<std::uint8_t> out;
        while (count-- > 0 && !Empty()) {
            out.push_back(Byte());
        }
        return out;
    }
    // Fills the object's bytes from the input (zeros past its end).
    void Fill(void* object, std::size_t size) {
        auto* bytes = static_cast<std::uint8_t*>(object);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = Byte();
        }
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};
