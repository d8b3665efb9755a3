/*
 * Follows two header offsets from a module's start address to its mapped size and pairs the two as
 * a search region.
 */
#include "plugin/host_image.h"

#include <cstring>

#include "os/module.h"

namespace plugin {

namespace {

constexpr std::ptrdiff_t kLfanewOffset = 0x3C;
constexpr std::ptrdiff_t kSizeOfImageOffset = 0x50;

template <typename T>
T read_at(const std::uint8_t* where) {
  // A byte copy works at any alignment, where a cast pointer would need an aligned address.
  T value;
  std::memcpy(&value, where, sizeof value);
  return value;
}

}  // namespace

HostImage host_image_at(const void* base) noexcept {
  const auto* image = static_cast<const std::uint8_t*>(base);
  const auto nt_headers = read_at<std::int32_t>(image + kLfanewOffset);
  const auto size = read_at<std::uint32_t>(image + nt_headers + kSizeOfImageOffset);
  return HostImage{image, size};
}

HostImage main_host_image() noexcept {
  return host_image_at(os::main_module_base());
}

}  // namespace plugin
