// SPDX-License-Identifier: LGPL-2.1-or-later
// When a look at what the FIFO holds serves again, as a table: the FIFO's
// source is compiled in; nothing here opens a FIFO.
#include "fifo.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {
namespace tf = tarnelo::fifo;
using tf::look_use;

constexpr std::int64_t us = 1'000;

struct reuse_case {
	const char *what;
	tf::last_look last;
	std::int64_t now;
	std::uint64_t written;
	long capacity;
	look_use use;
	long room_needed;
	long expected; // -1: a fresh look
};

void PrintTo(const reuse_case &c, std::ostream *os)
{
	*os << c.what;
}

// A look at t = 1 s found 1000 bytes, with 5000 written then, in a FIFO of
// 16 KiB; what a row does not name is that.
constexpr tf::last_look at_1s{1000, 1'000'000 * us, 5000};
constexpr std::int64_t soon = 1'000'000 * us + 50 * us;

class LookReuse : public ::testing::TestWithParam<reuse_case> {};

TEST_P(LookReuse, ServesOnlyWhatNoLookCouldShowOtherwise)
{
	const reuse_case &c = GetParam();
	EXPECT_EQ(tf::reuse(c.last, c.now, c.written, c.capacity, c.use, c.room_needed), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
	Table, LookReuse,
	::testing::Values(
		reuse_case{"a fresh look asked for", at_1s, soon, 5000, 16384, look_use::fresh, 0, -1},
		reuse_case{"no look to serve again", {1000, 0, 5000}, soon, 5000, 16384, look_use::recent, 0, -1},
		reuse_case{"recent, nothing written since", at_1s, soon, 5000, 16384, look_use::recent, 0, 1000},
		reuse_case{"recent, nothing written since, the room short", at_1s, soon, 5000, 16384, look_use::settled,
			   20000, 1000},
		reuse_case{"just within the time", at_1s, at_1s.at + tf::recent_look_ns - 1, 5000, 16384,
			   look_use::recent, 0, 1000},
		reuse_case{"too old", at_1s, at_1s.at + tf::recent_look_ns, 5000, 16384, look_use::settled, 0, -1},
		reuse_case{"written since: the reader may have read", at_1s, soon, 6000, 16384, look_use::recent, 0, -1},
		reuse_case{"written since, settled: what was written added", at_1s, soon, 6000, 16384,
			   look_use::settled, 0, 2000},
		reuse_case{"settled, room for the write and a page", at_1s, soon, 6000, 16384, look_use::settled,
			   14384, 2000},
		reuse_case{"settled, the room short of the write and a page", at_1s, soon, 6000, 16384,
			   look_use::settled, 14385, -1},
		reuse_case{"settled, more than it holds: the reader moved", at_1s, soon, 5000 + 15385, 16384,
			   look_use::settled, 0, -1},
		reuse_case{"less written than then: taken back since", at_1s, soon, 4000, 16384, look_use::settled, 0,
			   -1}));

} // namespace
