// SPDX-License-Identifier: LGPL-2.1-or-later
// The choice of a wait on its own: the state a waiter waits in and the
// timer's length, from the facts the engine hands over, as a table. The
// waits' source is compiled in; nothing here waits.
#include "waits.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {
namespace tw = tarnelo::waits;
using tw::wait_for;

// Checks tw::choose against a table of facts and the exact wait expected for each: what is waited
// for, and how many nanoseconds the timer gets. Every row starts from the same running stream and
// changes only the facts it is about, so a row reads as one cause and its effect. The facts are
// plain values and time is among them as a number, so no clock, FIFO or thread is involved and the
// results do not depend on the machine's load.
constexpr std::int64_t ms = 1'000'000;

// A running stream at 1000 frames a second, its FIFO not full, a reader that
// read just now, past its first wait; what a row does not name is that.
constexpr tw::facts moving{.ready = false,
			   .moving = true,
			   .fifo_full = false,
			   .draining = false,
			   .short_of = 10,
			   .block = 0,
			   .rate = 1000,
			   .silent_ns = 0,
			   .last_wait_ns = 10 * ms,
			   .outpaced = false,
			   .first = false,
			   .late_ns = 0,
			   .lasts_ns = 100 * ms};

// Takes the facts by value, so a row's change reaches its own copy and never the shared base. The
// change is a plain function pointer, which means the lambdas in the table cannot capture
// anything.
constexpr tw::facts with(tw::facts f, void (*change)(tw::facts &))
{
	change(f);
	return f;
}

TEST(WaitsChoice, OneStateFromTheFactsAndTheTimerFromTheReader)
{
	struct row {
		const char *what;
		tw::facts facts;
		wait_for what_for;
		std::int64_t ns;
	};
	// At 1000 frames a second one frame lasts 1 ms, so frame counts read as milliseconds. Several
	// limits can meet in one row: 10 frames short in blocks of 4 round up to 12 ms, and 5 ms of
	// silence leaves 7, but a block of 30 gives 20 ms, because the base's last wait of 10 ms may
	// at most double. The extra nanosecond in the full-FIFO rows takes the timer just past 250 ms,
	// since a silence of exactly 250 ms does not yet count as a stall.
	const row rows[] = {
		{"ready: now", with(moving, [](tw::facts &f) { f.ready = true; }), wait_for::now, 0},
		{"ready and not moving: now", with(moving, [](tw::facts &f) { f.ready = true, f.moving = false; }),
		 wait_for::now, 0},
		{"not moving: the application", with(moving, [](tw::facts &f) { f.moving = false; }), wait_for::application,
		 0},
		{"a drain not moving (stopped from another thread): now, never the application",
		 with(moving, [](tw::facts &f) { f.moving = false, f.draining = true; }), wait_for::now, 0},
		{"the FIFO full: its room, or the time the reader would stall in",
		 with(moving, [](tw::facts &f) { f.fifo_full = true; }), wait_for::room, 250 * ms + 1},
		{"full and silent: still its room, and the timer as long as it stalled",
		 with(moving, [](tw::facts &f) { f.fifo_full = true, f.silent_ns = 1000 * ms; }), wait_for::room, 1000 * ms},
		{"full and silent for long: the room, and the timer at most the stall's longest",
		 with(moving, [](tw::facts &f) { f.fifo_full = true, f.silent_ns = 9000 * ms; }), wait_for::room,
		 2000 * ms},
		{"full and silent, but not stalled yet: the room, or the rest of the time to a stall",
		 with(moving, [](tw::facts &f) { f.fifo_full = true, f.silent_ns = 200 * ms; }), wait_for::room,
		 50 * ms + 1},
		{"10 frames short at the rate: 10 ms", moving, wait_for::reader, 10 * ms},
		{"1 frame short: the shortest wait", with(moving, [](tw::facts &f) { f.short_of = 1; }), wait_for::reader,
		 2 * ms},
		{"nothing short (a drain's last frame): the shortest wait",
		 with(moving, [](tw::facts &f) { f.short_of = 0; }), wait_for::reader, 2 * ms},
		{"in blocks of 4: 12 frames", with(moving, [](tw::facts &f) { f.block = 4; }), wait_for::reader, 12 * ms},
		{"in blocks of 4, 5 ms since the last read",
		 with(moving, [](tw::facts &f) { f.block = 4, f.silent_ns = 5 * ms; }), wait_for::reader, 7 * ms},
		{"a block larger than what is short", with(moving, [](tw::facts &f) { f.block = 30, f.short_of = 10; }),
		 wait_for::reader, 20 * ms},
		{"the first wait of a stream: the shortest",
		 with(moving, [](tw::facts &f) { f.last_wait_ns = 0; }), wait_for::reader, 2 * ms},
		{"at most twice the last", with(moving, [](tw::facts &f) { f.last_wait_ns = 3 * ms; }), wait_for::reader,
		 6 * ms},
		{"the last ended with the FIFO empty: half of it",
		 with(moving, [](tw::facts &f) { f.outpaced = true, f.last_wait_ns = 8 * ms; }), wait_for::reader, 4 * ms},
		{"outpaced again and again: no shorter than 0.05 ms",
		 with(moving, [](tw::facts &f) { f.outpaced = true, f.last_wait_ns = 80'000; }), wait_for::reader,
		 50'000},
		{"draining 100 frames: looked at within 25 ms",
		 with(moving, [](tw::facts &f) { f.draining = true, f.short_of = 100, f.last_wait_ns = 100 * ms; }),
		 wait_for::reader, 25 * ms},
		{"the first wait after a write: as much later as the room came late",
		 with(moving, [](tw::facts &f) { f.first = true, f.late_ns = 5 * ms; }), wait_for::reader, 15 * ms},
		{"the lateness added: no later than half of what the FIFO holds lasts",
		 with(moving, [](tw::facts &f) { f.first = true, f.late_ns = 80 * ms; }), wait_for::reader, 50 * ms},
		{"the lateness is for the first wait only", with(moving, [](tw::facts &f) { f.late_ns = 5 * ms; }),
		 wait_for::reader, 10 * ms},
		{"nor for a reader that outpaced the wait",
		 with(moving, [](tw::facts &f) { f.first = true, f.late_ns = 5 * ms, f.outpaced = true; }), wait_for::reader,
		 5 * ms},
		{"silent for 0.25 s: still the reader's wait",
		 with(moving, [](tw::facts &f) { f.silent_ns = 250 * ms; }), wait_for::reader, 2 * ms},
		{"silent for longer: stalled, as long as that",
		 with(moving, [](tw::facts &f) { f.silent_ns = 300 * ms; }), wait_for::stalled, 300 * ms},
		{"stalled for 5 s: 2 s at most", with(moving, [](tw::facts &f) { f.silent_ns = 5000 * ms; }),
		 wait_for::stalled, 2000 * ms},
	};
	for (const row &r : rows) {
		// Names the row in a failure message, which would otherwise show only the two values. The
		// checks are EXPECT, so one wrong row does not hide those after it.
		SCOPED_TRACE(r.what);
		const tw::choice c = tw::choose(r.facts);
		EXPECT_EQ(c.what, r.what_for);
		// Compared exactly, with no tolerance: changing a limit in choose by even a nanosecond
		// shows up in the rows that reach it.
		EXPECT_EQ(c.ns, r.ns);
	}
}

} // namespace
