// SPDX-License-Identifier: LGPL-2.1-or-later
// Preloaded into the playing process: counts heap calls so that the
// benchmark can tell whether the streaming path allocates. glibc's own
// entry points do the work, so no dlsym bootstrap (which itself allocates)
// is needed.
#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
void *__libc_memalign(std::size_t, std::size_t);
}

namespace {
enum { c_malloc, c_calloc, c_realloc, c_aligned, c_free, c_count };
std::atomic<unsigned long> counters[c_count];

void bump(int which) noexcept
{
	counters[which].fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {

#define EXPORT __attribute__((visibility("default")))

EXPORT void *malloc(std::size_t n)
{
	bump(c_malloc);
	return __libc_malloc(n);
}

EXPORT void *calloc(std::size_t n, std::size_t size)
{
	bump(c_calloc);
	return __libc_calloc(n, size);
}

EXPORT void *realloc(void *p, std::size_t n)
{
	bump(c_realloc);
	return __libc_realloc(p, n);
}

EXPORT void free(void *p)
{
	if (p != nullptr)
		bump(c_free);
	__libc_free(p);
}

EXPORT void *memalign(std::size_t align, std::size_t n)
{
	bump(c_aligned);
	return __libc_memalign(align, n);
}

EXPORT void *aligned_alloc(std::size_t align, std::size_t n)
{
	bump(c_aligned);
	return __libc_memalign(align, n);
}

EXPORT int posix_memalign(void **out, std::size_t align, std::size_t n)
{
	bump(c_aligned);
	void *p = __libc_memalign(align, n);
	if (p == nullptr)
		return ENOMEM;
	*out = p;
	return 0;
}

EXPORT void *valloc(std::size_t n)
{
	bump(c_aligned);
	return __libc_memalign(4096, n);
}

// Looked up by the benchmark with dlsym; absent when nothing is preloaded.
EXPORT void tarnelo_alloc_reset()
{
	for (auto &c : counters)
		c.store(0, std::memory_order_relaxed);
}

// malloc, calloc, realloc, aligned allocations, frees.
EXPORT void tarnelo_alloc_read(unsigned long out[5])
{
	for (int i = 0; i < c_count; ++i)
		out[i] = counters[i].load(std::memory_order_relaxed);
}
}
