#pragma once
// Counts calls of operator new while `counting_allocations` holds, for benchmarks that print the
// heap allocations of a path once it is warm. It replaces the global operator new and delete
// (the plain, array, aligned and nothrow forms), so a program includes it from exactly one of
// its source files; every bench/<name>_bench.cpp is a program of one file.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vorn::bench {

inline std::atomic<bool> counting_allocations{false};
inline std::atomic<uint64_t> operator_new_calls{0};
inline std::atomic<uint64_t> operator_new_bytes{0};  // what the plain and array forms were asked for

inline void* counted_new(std::size_t size) {
  if (counting_allocations.load(std::memory_order_relaxed)) {
    operator_new_calls.fetch_add(1, std::memory_order_relaxed);
    operator_new_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

inline void* counted_new_aligned(std::size_t size, std::align_val_t align) {
  if (counting_allocations.load(std::memory_order_relaxed)) operator_new_calls.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace vorn::bench

// Replacement functions may not be inline: these are defined once, in the file that includes this.
void* operator new(std::size_t n) { return vorn::bench::counted_new(n); }
void* operator new[](std::size_t n) { return vorn::bench::counted_new(n); }
void* operator new(std::size_t n, std::align_val_t a) { return vorn::bench::counted_new_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return vorn::bench::counted_new_aligned(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try { return vorn::bench::counted_new(n); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try { return vorn::bench::counted_new(n); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
