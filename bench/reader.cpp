// SPDX-License-Identifier: LGPL-2.1-or-later
// The reader: a process forked on the FIFO that reads as fast as it can or
// at a pace, checks the bytes if asked, and reports on a pipe what it read
// and when.
#include "bench.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

namespace {

struct reader_result {
	i64 total = 0;
	i64 reached_ns = 0; // when `expected` bytes had arrived
	i64 first_ns = 0;   // when the first read returned
	i64 short_reads = 0; // fewer bytes than asked, between the first and the last byte
	bool content_ok = true;
	std::vector<i64> marks;
};

} // namespace

[[noreturn]] void reader_main(const reader_opts &o, int out)
{
	alarm(180);
	if (o.realtime) {
		sched_param p{};
		p.sched_priority = 10;
		(void)sched_setscheduler(0, SCHED_FIFO, &p);
	}
	const auto block = o.verify ? make_block() : std::vector<unsigned char>{};
	std::vector<unsigned char> buf(std::max(o.read_bytes, o.tick_bytes));
	const int fd = open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		_exit(2);
	reader_result r;
	i64 next_mark = o.mark_every;
	i64 next_tick = 0;
	bool ok = true;
	for (bool eof = false; !eof;) {
		std::size_t want = o.read_bytes;
		if (o.pace_ns != 0) {
			if (next_tick != 0)
				sleep_until_ns(next_tick);
			want = o.tick_bytes;
		}
		std::size_t got = 0;
		// A paced reader takes its whole share each tick.
		do {
			if (o.shared != nullptr)
				o.shared->seq.fetch_add(1, std::memory_order_acq_rel);
			const ssize_t n = read(fd, buf.data() + got, want - got);
			if (n > 0 && o.shared != nullptr) {
				const i64 at = r.total + static_cast<i64>(got) + n;
				o.shared->bytes.store(at, std::memory_order_release);
				const i64 i = o.shared->count.load(std::memory_order_relaxed);
				if (i < (1 << 16)) {
					o.shared->rec[i] = {now_ns(), at};
					o.shared->count.store(i + 1, std::memory_order_release);
				}
			}
			if (o.shared != nullptr)
				o.shared->seq.fetch_add(1, std::memory_order_acq_rel);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0) {
				eof = true;
				break;
			}
			const i64 after = r.total + static_cast<i64>(got) + n;
			if (static_cast<std::size_t>(n) < want - got && r.first_ns != 0 && after < o.expected)
				++r.short_reads;
			if (r.first_ns == 0)
				r.first_ns = now_ns();
			got += static_cast<std::size_t>(n);
		} while (o.pace_ns != 0 && got < want);
		const i64 t = now_ns();
		if (o.verify) {
			for (std::size_t done = 0; done < got;) {
				const std::size_t at = static_cast<std::size_t>(r.total + static_cast<i64>(done)) % block.size();
				const std::size_t len = std::min(got - done, block.size() - at);
				ok = ok && std::memcmp(buf.data() + done, block.data() + at, len) == 0;
				done += len;
			}
		}
		const i64 before = r.total;
		r.total += static_cast<i64>(got);
		if (before < o.expected && r.total >= o.expected)
			r.reached_ns = t;
		while (o.mark_every != 0 && r.total >= next_mark) {
			r.marks.push_back(t);
			next_mark += o.mark_every;
		}
		if (o.pace_ns != 0) {
			// After a wait for data (between drain runs), start a new cycle
			// rather than catching up.
			next_tick = (next_tick == 0 || t > next_tick + o.pace_ns) ? t + o.pace_ns : next_tick + o.pace_ns;
		}
	}
	close(fd);
	std::string text = "total=" + std::to_string(r.total) + " reached_ns=" + std::to_string(r.reached_ns) +
			   " first_ns=" + std::to_string(r.first_ns) + " short_reads=" + std::to_string(r.short_reads) + " content_ok=" + (ok ? "1" : "0") +
			   " marks=";
	// Appended in two steps: GCC 12 sees an overlap in `"," + std::string`
	// (-Wrestrict) that is not there.
	for (std::size_t i = 0; i < r.marks.size(); ++i) {
		text += i ? "," : "";
		text += std::to_string(r.marks[i]);
	}
	text += "\n";
	for (std::size_t off = 0; off < text.size();) {
		const ssize_t n = write(out, text.data() + off, text.size() - off);
		if (n <= 0)
			_exit(3);
		off += static_cast<std::size_t>(n);
	}
	_exit(0);
}

} // namespace bench
