// SPDX-License-Identifier: LGPL-2.1-or-later
// The stream's ledger on its own, rule by rule: where a cut may go and what
// goes back into the FIFO, where the stream goes on after it, what a rewind,
// a reset, a pause and a stop do, where the reader is, its block and the
// position it gives, and the delay. Each rule is a table: the state before (a
// small stream in the FIFO's coordinates), the event, and the fields that
// matter after. The values follow from what a card does with the FIFO:
// frames are never torn, nothing is played twice or lost, and what an
// earlier stream left stays.
#include "ledger.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {
namespace tl = tarnelo::ledger;

constexpr std::int64_t ms = 1'000'000; // in ns

// alsa-lib's boundary for a ring of `buffer` frames: the largest power-of-two
// multiple that keeps positions within a long.
constexpr snd_pcm_uframes_t alsa_boundary(snd_pcm_uframes_t buffer)
{
	snd_pcm_uframes_t boundary = buffer;
	while (boundary * 2 <= LONG_MAX - buffer)
		boundary *= 2;
	return boundary;
}
constexpr snd_pcm_uframes_t big = alsa_boundary(8);

// A stream as the ledger books it. 4-byte frames in a ring of 8, positions
// wrapping at 64, unless a row says otherwise; what a row does not name is 0.
struct fixture {
	unsigned int frame_bytes = 4;
	snd_pcm_uframes_t buffer_size = 8;
	snd_pcm_uframes_t boundary = 64;
	bool streaming = true;
	snd_pcm_sframes_t ptr = 0;
	snd_pcm_uframes_t reported = 0;
	snd_pcm_uframes_t followed_appl = 0;
	snd_pcm_uframes_t pending = 0;
	snd_pcm_uframes_t stream_base = 0;
	snd_pcm_uframes_t sent = 0;
	std::uint64_t written = 0;
	std::uint64_t lead_origin = 0;
	std::uint64_t stream_origin = 0;
	std::uint64_t lead_left = 0;
	// The last frame sent was split by a partial write: split_in of its bytes
	// went in, then rest_in of its rest (written and sent count them).
	unsigned int split_in = 0;
	unsigned int rest_in = 0;
	std::uint64_t reader_seen = 0;
	std::uint64_t block = 0; // the reader's block, in bytes
	snd_pcm_uframes_t block_most = 8; // the FIFO's room beyond the ring
};

tl::ledger make(const fixture &f)
{
	tl::ledger l{};
	l.frame_bytes = f.frame_bytes;
	l.buffer_size = f.buffer_size;
	l.boundary = f.boundary;
	l.streaming = f.streaming;
	l.ptr = f.ptr;
	l.reported = f.reported;
	l.followed_appl = f.followed_appl;
	l.pending = f.pending;
	l.stream_base = f.stream_base;
	l.sent = f.sent;
	l.written = f.written;
	l.lead_origin = f.lead_origin;
	l.stream_origin = f.stream_origin;
	l.lead_left = f.lead_left;
	l.reader_seen = f.reader_seen;
	l.block_now = f.block;
	l.block_most = f.block_most;
	if (f.split_in > 0) {
		unsigned char frame[tl::max_frame_bytes];
		std::memset(frame, 0xee, sizeof frame);
		l.written -= f.split_in + f.rest_in;
		l.sent = tl::forward(&l, f.sent, f.boundary - 1);
		tl::wrote(&l, f.split_in);
		(void)tl::wrote_frames(&l, f.split_in, frame);
		tl::wrote(&l, f.rest_in);
		tl::wrote_tail(&l, f.rest_in);
	}
	return l;
}

// What an earlier stream left ends at byte 10 (not a multiple of 4: frames
// count from the lead-in's start); the lead-in, 2 frames, is 10..18; frame k
// (stream_base 0) is at 18 + 4k. Frames 0 to 7 are in the FIFO: 18..50.
constexpr fixture eight_sent{.sent = 8, .written = 50, .lead_origin = 10, .stream_origin = 18};
// The same, frame 7 (46..50) split by a partial write: 2 of its bytes are
// in, the other 2 wait in the tail.
constexpr fixture split_last{.sent = 8, .written = 48, .lead_origin = 10, .stream_origin = 18, .split_in = 2};
// split_last after a prepare (restart_at at position 8): the split frame is
// now what an earlier stream left, and the next stream begins after its rest.
constexpr fixture split_earlier{.ptr = 8,
				.reported = 8,
				.stream_base = 8,
				.sent = 8,
				.written = 48,
				.lead_origin = 50,
				.stream_origin = 50,
				.split_in = 2};
// Only the lead-in's first frame (10..14) is in; nothing of the stream.
constexpr fixture half_lead_in{.written = 14, .lead_origin = 10, .stream_origin = 18, .lead_left = 4};
// eight_sent with stream positions 60..63, 0..3: they wrap at 64.
constexpr fixture wrapped{
	.ptr = 60, .reported = 60, .stream_base = 60, .sent = 4, .written = 50, .lead_origin = 10, .stream_origin = 18};

// eight_sent's layout as the last looks saw it: alsa-lib had the position at
// `pos` and the application at `appl`; the frames from `base` up to `sent`
// are in the FIFO from byte 18 on.
constexpr fixture seen(snd_pcm_uframes_t pos, snd_pcm_uframes_t appl, snd_pcm_uframes_t base, snd_pcm_uframes_t sent,
		       snd_pcm_uframes_t boundary = 64)
{
	const snd_pcm_uframes_t frames = sent >= base ? sent - base : sent + boundary - base;
	return {.boundary = boundary,
		.ptr = static_cast<snd_pcm_sframes_t>(pos),
		.reported = pos,
		.followed_appl = appl,
		.stream_base = base,
		.sent = sent,
		.written = 18 + 4 * std::uint64_t{frames},
		.lead_origin = 10,
		.stream_origin = 18};
}

// The engine's cut: the FIFO, whose reader is at `reader`, is read out in
// one read and what the ledger hands back is written again. The bytes
// written back.
std::uint64_t cut_at(tl::ledger &l, std::uint64_t keep_to, std::uint64_t reader)
{
	const std::uint64_t back = tl::cut(&l, keep_to, l.written - reader);
	EXPECT_EQ(l.written, reader) << "the FIFO was read out up to the reader";
	tl::wrote(&l, back);
	return back;
}

// Frames never torn: the next byte goes on a frame's start, counting from
// the lead-in's, and it is where the next frame to send goes (after what is
// left of the lead-in).
void expect_whole_frames(const tl::ledger &l)
{
	const std::uint64_t next = tl::end(&l);
	ASSERT_GE(next, l.lead_origin);
	EXPECT_EQ((next - l.lead_origin) % l.frame_bytes, 0U) << "the FIFO ends inside a frame: " << next;
	EXPECT_EQ(next + l.lead_left, tl::pos_at(&l, l.sent)) << "the next frame does not go where the next byte goes";
}

// ---- Cuts ----

TEST(LedgerCut, GoesToAFrameEndAfterTheReaderAndNeverIntoWhatAnEarlierStreamLeft)
{
	struct row {
		const char *what;
		fixture before;
		std::uint64_t reader;
		std::uint64_t keep_to;
		std::uint64_t back; // written back: from the reader to the cut
		unsigned int tail_left;
	};
	const row rows[] = {
		{"keep_to before the reader, which is on frame 2's start: all it has not read goes", eight_sent, 26, 18, 0, 0},
		{"keep_to before the reader, which is 1 byte into frame 2: the rest of frame 2 stays", eight_sent, 27, 18, 3,
		 0},
		{"the reader inside frame 2, keep_to frame 5: frames 2 to 4 stay", eight_sent, 27, 38, 11, 0},
		{"the reader 1 byte into the lead-in's second frame: the rest of it stays", eight_sent, 15, 0, 3, 0},
		{"the reader on the lead-in's start: all of it goes", eight_sent, 10, 0, 0, 0},
		{"the reader in what an earlier stream left: the cut moves past it", eight_sent, 4, 0, 6, 0},
		{"the reader in what an earlier stream left, keep_to frame 1", eight_sent, 4, 22, 18, 0},
		{"keep_to at the end of what was written: nothing cut", eight_sent, 27, 50, 23, 0},
		{"keep_to beyond what was written: nothing cut", eight_sent, 27, 54, 23, 0},
		{"the reader has everything: nothing to cut", eight_sent, 50, 0, 0, 0},
		{"a cut before the split frame takes it out, its rest in the tail too", split_last, 27, 38, 11, 0},
		{"a cut at the split frame's start", split_last, 27, 46, 19, 0},
		{"the reader on the split frame's start: it goes", split_last, 46, 0, 0, 0},
		{"the reader inside the split frame: it stays, and its rest", split_last, 47, 0, 1, 2},
		{"keep_to past what was written, at the split frame's end: nothing cut, its rest kept", split_last, 27, 50,
		 21, 2},
		{"an earlier stream's split frame, a cut at 0 (a pause): it stays whole", split_earlier, 27, 0, 21, 2},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tl::ledger l = make(r.before);
		EXPECT_EQ(cut_at(l, r.keep_to, r.reader), r.back);
		EXPECT_EQ(tl::tail_left(&l), r.tail_left);
		if (r.before.split_in > 0 && r.tail_left > 0) {
			EXPECT_EQ(tl::end(&l), 50U) << "the split frame is not whole";
		}
		if (l.lead_origin <= r.before.written) {
			EXPECT_EQ((tl::end(&l) - l.lead_origin) % l.frame_bytes, 0U) << "the FIFO ends inside a frame";
		}
	}
}

// The frame whose rest waits in the tail goes when the FIFO is to end on a
// frame of its own (a close, a stop that clears), unless the reader is
// inside it, whichever stream split it and in whatever format: whatever is
// written after it would follow part of a frame.
TEST(LedgerCut, TheSplitFrameLeavesAtACutAtItsStartUnlessTheReaderIsInsideIt)
{
	struct row {
		const char *what;
		fixture before;
		bool prepared; // a prepare since, for 4-byte frames
		std::uint64_t reader;
		std::uint64_t start; // split_frame_start
		std::uint64_t back;
		unsigned int tail_left;
		std::uint64_t end;
	};
	constexpr fixture rest_begun{.sent = 8, .written = 49, .lead_origin = 10, .stream_origin = 18, .split_in = 2, .rest_in = 1};
	// 6-byte frames: the lead-in 10..22, frame k at 22 + 6k; frame 4 (46..52)
	// split with 4 of its bytes in.
	constexpr fixture six{.frame_bytes = 6, .sent = 5, .written = 50, .lead_origin = 10, .stream_origin = 22, .split_in = 4};
	const row rows[] = {
		{"this stream's, the reader before it", split_last, false, 27, 46, 19, 0, 46},
		{"this stream's, the reader inside it", split_last, false, 47, 46, 1, 2, 50},
		{"this stream's, 1 byte of its rest in, the reader before it", rest_begun, false, 27, 46, 19, 0, 46},
		{"this stream's, 1 byte of its rest in, the reader inside it", rest_begun, false, 48, 46, 1, 1, 50},
		{"an earlier stream's, the reader before it", split_last, true, 27, 46, 19, 0, 46},
		{"an earlier stream's, the reader on its start", split_last, true, 46, 46, 0, 0, 46},
		{"an earlier stream's, the reader inside it", split_last, true, 47, 46, 1, 2, 50},
		{"an earlier stream's in another format, the reader before it", six, true, 27, 46, 19, 0, 46},
		{"an earlier stream's in another format, the reader inside it", six, true, 48, 46, 2, 2, 52},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tl::ledger l = make(r.before);
		if (r.prepared) {
			l.frame_bytes = 4;
			tl::restart_at(&l, 0, 0);
		}
		const std::uint64_t start = tl::split_frame_start(&l);
		EXPECT_EQ(start, r.start);
		EXPECT_EQ(cut_at(l, start, r.reader), r.back);
		EXPECT_EQ(tl::tail_left(&l), r.tail_left);
		EXPECT_EQ(tl::end(&l), r.end) << "the FIFO ends inside a frame";
	}
}

// ---- Where the stream goes on after a cut ----

TEST(LedgerCut, TheStreamGoesOnFromTheFirstFrameNoLongerInTheFifo)
{
	struct row {
		const char *what;
		fixture before;
		std::uint64_t reader;
		std::uint64_t keep_to;
		snd_pcm_uframes_t sent;
		std::uint64_t lead_left;
	};
	const row rows[] = {
		{"the cut went into the frames: frames 5 on go again", eight_sent, 27, 38, 5, 0},
		{"the cut at the end of the reader's frame: frames 3 on", eight_sent, 27, 0, 3, 0},
		{"the cut into the lead-in: its second frame again, then every frame", eight_sent, 11, 0, 0, 4},
		{"the reader in what an earlier stream left: the whole lead-in again", eight_sent, 4, 0, 0, 8},
		{"nothing cut: the stream goes on where it was", eight_sent, 27, 54, 8, 0},
		{"the split frame cut: it goes again whole", split_last, 27, 46, 7, 0},
		{"the reader inside the split frame: nothing cut", split_last, 47, 0, 8, 0},
		{"positions across the boundary: frame 60 + 5 is 1", wrapped, 27, 38, 1, 0},
		{"positions across the boundary, the cut into the lead-in", wrapped, 11, 0, 60, 4},
		{"the lead-in half written, the reader on its start: all of it again", half_lead_in, 10, 0, 0, 8},
		{"the lead-in half written, the reader inside its first frame: nothing cut", half_lead_in, 12, 0, 0, 4},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tl::ledger l = make(r.before);
		const std::uint64_t before = l.written;
		(void)cut_at(l, r.keep_to, r.reader);
		tl::resend_from_cut(&l, before);
		EXPECT_EQ(l.sent, r.sent);
		EXPECT_EQ(l.lead_left, r.lead_left);
		expect_whole_frames(l);
	}
}

// The engine's pause and stop: all but the rest of the reader's frame and
// what alsa-lib was told is played out, the stream to go on from there. What
// alsa-lib has may run ahead of the reader by its block, but not past the
// stream's base: the lead-in nobody was told is played goes too.
TEST(LedgerCut, APauseKeepsTheReadersFrameAndWhatAlsaLibHasAsPlayed)
{
	struct row {
		const char *what;
		fixture before;
		snd_pcm_uframes_t reported;
		std::uint64_t reader;
		std::uint64_t end;
		snd_pcm_uframes_t sent;
		std::uint64_t lead_left;
	};
	const row rows[] = {
		{"the reader inside frame 2", eight_sent, 0, 27, 30, 3, 0},
		{"the reader inside frame 2, alsa-lib at frame 5", eight_sent, 5, 27, 38, 5, 0},
		{"the reader inside the lead-in", eight_sent, 0, 11, 14, 0, 4},
		{"the reader inside the lead-in, alsa-lib at frame 1", eight_sent, 1, 11, 22, 1, 0},
		{"the reader inside the split frame: nothing taken back", split_last, 0, 47, 50, 8, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tl::ledger l = make(r.before);
		l.reported = r.reported;
		const std::uint64_t before = l.written;
		(void)cut_at(l, 0, r.reader);
		tl::resend_from_cut(&l, before);
		EXPECT_EQ(tl::end(&l), r.end);
		EXPECT_EQ(l.sent, r.sent);
		EXPECT_EQ(l.lead_left, r.lead_left);
		expect_whole_frames(l);
	}
}

// ---- Rewinds and resets ----

// The engine's answer to alsa-lib's positions moved without a callback
// (snd_pcm_rewind, snd_pcm_reset): hw and appl as alsa-lib has them now, the
// reader at `reader`.
tl::move take_back(tl::ledger &l, snd_pcm_uframes_t hw, snd_pcm_uframes_t appl, std::uint64_t reader)
{
	const tl::move m = tl::classify(&l, hw, appl);
	if (m == tl::move::reset) {
		(void)cut_at(l, 0, reader);
		tl::restart_at(&l, hw, 0);
	} else if (m == tl::move::rewind) {
		const tl::rewind_cut plan = tl::rewind(&l, appl, reader);
		if (plan.restart) {
			(void)cut_at(l, 0, reader);
			tl::restart_at(&l, appl, 0);
		} else {
			const std::uint64_t before = l.written;
			(void)cut_at(l, plan.keep_to, reader);
			tl::resend_from_cut(&l, before);
		}
	}
	l.followed_appl = appl;
	return m;
}

TEST(LedgerTakeBack, RewindsTakeBackOnlyWhatTheReaderHasNotConsumedAndResetsGoOnAfterTheFifo)
{
	struct row {
		const char *what;
		fixture before;
		snd_pcm_uframes_t hw, appl;
		std::uint64_t reader;
		tl::move move;
		std::uint64_t end;
		snd_pcm_uframes_t sent;
		snd_pcm_uframes_t stream_base;
	};
	constexpr fixture looked = seen(2, 8, 0, 8);
	constexpr fixture in_lead_in = seen(0, 8, 0, 8); // the reader has not reached frame 0
	constexpr fixture five_sent = seen(2, 8, 0, 5); // frames 5 to 7 not sent yet
	// After a full rewind to 2 over frames 2 to 4 the reader had consumed:
	// they stay played, the stream goes on from 5.
	constexpr fixture after_rewind = seen(2, 2, 0, 5);
	constexpr fixture wrap = seen(62, 4, 60, 4);
	constexpr fixture wrap_big = seen(big - 2, 4, big - 4, 4, big);
	constexpr auto none = tl::move::none, rewind = tl::move::rewind, reset = tl::move::reset;
	const row rows[] = {
		{"no move", looked, 2, 8, 26, none, 50, 8, 0},
		{"a write since the last look", seen(2, 5, 0, 5), 2, 8, 26, none, 38, 5, 0},
		{"back over frames not sent yet", five_sent, 2, 6, 26, none, 38, 5, 0},
		{"back to the first frame not sent", five_sent, 2, 5, 26, none, 38, 5, 0},
		{"a full rewind, to the reported position", looked, 2, 2, 26, rewind, 26, 2, 0},
		{"a partial rewind", looked, 2, 5, 26, rewind, 38, 5, 0},
		{"a rewind by 1", looked, 2, 7, 26, rewind, 46, 7, 0},
		{"a full rewind, the reader inside frame 3: frame 3 stays", looked, 2, 2, 31, rewind, 34, 4, 0},
		{"a full rewind after the reader consumed frames 2 to 4 since the report: they stay played", looked, 2, 2,
		 38, rewind, 38, 5, 0},
		{"a full rewind after the reader consumed everything: nothing to take back", looked, 2, 2, 50, rewind, 50, 8,
		 0},
		{"after a rewind over played frames, no move since: the application still behind what was sent", after_rewind,
		 2, 2, 38, none, 38, 5, 0},
		{"after a rewind over played frames, a write of one of them", after_rewind, 2, 3, 38, none, 38, 5, 0},
		{"a partial rewind, the reader inside the lead-in", in_lead_in, 0, 3, 13, rewind, 30, 3, 0},
		{"a full rewind, the reader inside the lead-in: the lead-in stays", in_lead_in, 0, 0, 13, rewind, 18, 0, 0},
		{"a reset (hw_ptr is not the reported position): all but the reader's frame goes", looked, 0, 0, 27, reset,
		 30, 0, 0},
		{"a reset while alsa-lib had the position at 0 is a full rewind", in_lead_in, 0, 0, 18, rewind, 18, 0, 0},
		{"a rewind across the boundary, to 63", wrap, 62, 63, 26, rewind, 30, 63, 60},
		{"a rewind across the boundary, to 1", wrap, 62, 1, 26, rewind, 38, 1, 60},
		{"a write across the boundary since the last look", seen(62, 62, 62, 62), 62, 2, 18, none, 18, 62, 62},
		{"a reset from across the boundary", wrap, 0, 0, 27, reset, 30, 0, 0},
		{"a rewind across alsa-lib's boundary", wrap_big, big - 2, big - 1, 26, rewind, 30, big - 1, big - 4},
		{"a reset from across alsa-lib's boundary", wrap_big, 0, 0, 27, reset, 30, 0, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tl::ledger l = make(r.before);
		EXPECT_EQ(take_back(l, r.hw, r.appl, r.reader), r.move);
		EXPECT_EQ(tl::end(&l), r.end);
		EXPECT_EQ(l.sent, r.sent);
		EXPECT_EQ(l.stream_base, r.stream_base);
		expect_whole_frames(l);
		if (r.move == tl::move::reset) {
			// The stream goes on from alsa-lib's position right after what
			// the FIFO holds, with no lead-in.
			EXPECT_EQ(l.ptr, static_cast<snd_pcm_sframes_t>(r.hw));
			EXPECT_EQ(l.reported, r.hw);
			EXPECT_EQ(l.lead_origin, r.end);
			EXPECT_EQ(l.stream_origin, r.end);
			EXPECT_EQ(l.lead_left, 0U);
		}
	}
}

// Only a target beyond anything the stream had (more than a ring past the
// frames the reader consumed, or behind the stream's first frame) starts
// the stream again; any other is cut where it points.
TEST(LedgerTakeBack, ARewindStartsTheStreamAgainOnlyForATargetBeyondAnythingItHad)
{
	struct row {
		const char *what;
		fixture before;
		snd_pcm_uframes_t appl;
		std::uint64_t reader;
		bool restart;
		std::uint64_t keep_to;
	};
	constexpr fixture wrap_big = seen(big - 4, 4, big - 4, 4, big);
	const row rows[] = {
		{"a target a ring past the 2 frames consumed", eight_sent, 10, 26, false, 58},
		{"one frame more", eight_sent, 11, 26, true, 0},
		{"a target a ring past the 2 frames consumed and 3 bytes of frame 2", eight_sent, 10, 29, false, 58},
		{"a target behind the stream's first frame", eight_sent, 63, 26, true, 0},
		{"a target behind the stream's first frame, at alsa-lib's boundary", wrap_big, big - 5, 26, true, 0},
		{"the stream's first frame, across alsa-lib's boundary", wrap_big, big - 4, 26, false, 18},
		{"a target across alsa-lib's boundary", wrap_big, 3, 26, false, 46},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const tl::ledger l = make(r.before);
		const tl::rewind_cut plan = tl::rewind(&l, r.appl, r.reader);
		EXPECT_EQ(plan.restart, r.restart);
		if (!r.restart) {
			EXPECT_EQ(plan.keep_to, r.keep_to);
		}
	}
}

// After a fast reader, alsa-lib may have the position a block past the
// frames consumed: a rewind to it may point further past them than a ring,
// and is still a rewind, cut where it points.
TEST(LedgerTakeBack, ARewindToAPositionAheadOfTheReaderByItsBlockIsCutWhereItPoints)
{
	tl::ledger l = make(eight_sent);
	l.reported = 4;
	for (const snd_pcm_uframes_t appl : {11UL, 12UL}) {
		SCOPED_TRACE(appl);
		const tl::rewind_cut plan = tl::rewind(&l, appl, 26);
		EXPECT_FALSE(plan.restart);
		EXPECT_EQ(plan.keep_to, l.stream_origin + tl::between(&l, l.stream_base, appl) * std::uint64_t{l.frame_bytes});
	}
	EXPECT_TRUE(tl::rewind(&l, 13, 26).restart) << "beyond a ring past alsa-lib's position";
}

// ---- The reader's place as the position ----

TEST(LedgerReader, ThePositionIsTheFramesTheReaderConsumedNeverPastTheApplication)
{
	struct row {
		const char *what;
		fixture before;
		snd_pcm_uframes_t pending; // frames of a transfer under way
		std::uint64_t reader;
		snd_pcm_uframes_t appl;
		snd_pcm_sframes_t ptr;
		snd_pcm_uframes_t stream_base;
		std::uint64_t stream_origin;
	};
	const row rows[] = {
		{"the reader inside the lead-in: the position waits", eight_sent, 0, 15, 8, 0, 0, 18},
		{"the reader on the stream's first byte", eight_sent, 0, 18, 8, 0, 0, 18},
		{"the reader 2 bytes into frame 3: 3 frames consumed", eight_sent, 0, 32, 8, 3, 0, 18},
		{"the reader has everything", eight_sent, 0, 50, 8, 8, 0, 18},
		{"after a rewind to 4, the reader consumed all 8: held at the application", eight_sent, 0, 50, 4, 4, 0, 18},
		{"after a rewind to 4, the reader consumed 3", eight_sent, 0, 30, 4, 3, 0, 18},
		{"a transfer of frames 4 to 7 under way: they count", eight_sent, 4, 50, 4, 8, 0, 18},
		{"the reported position moved: the origin follows it", seen(3, 8, 0, 8), 0, 38, 8, 5, 3, 30},
		{"the reported position moved across the boundary: the origin follows it", seen(2, 4, 60, 4), 0, 46, 4, 3, 2,
		 42},
		{"across the boundary, the reported position where the origin is", seen(60, 4, 60, 4), 0, 42, 4, 2, 60, 18},
		{"across alsa-lib's boundary", seen(big - 4, 4, big - 4, 4, big), 0, 42, 4, 2, big - 4, 18},
		{"the reported position moved across alsa-lib's boundary", seen(1, 4, big - 4, 4, big), 0, 46, 4, 3, 1, 38},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tl::ledger l = make(r.before);
		l.pending = r.pending;
		const std::uint64_t appl_byte = tl::pos_at(&l, r.appl);
		tl::set_reader(&l, r.reader, r.appl);
		EXPECT_EQ(l.reader_seen, r.reader);
		EXPECT_EQ(l.ptr, r.ptr);
		EXPECT_EQ(l.stream_base, r.stream_base);
		EXPECT_EQ(l.stream_origin, r.stream_origin);
		// A new origin names the same bytes: every position stays where it was.
		EXPECT_EQ(tl::pos_at(&l, r.appl), appl_byte);
		tl::set_reader(&l, r.reader, r.appl);
		EXPECT_EQ(l.ptr, r.ptr) << "a second look at the same reader moved the position";
	}
}

// ---- The reader's block ----

// What the reader took between two looks beyond what the rate gives in that
// time, the most of the current window and the one before: a look every
// millisecond at 1000 frames a second gives a frame. Windows of 250 ms.
TEST(LedgerBlock, TheMostTheReaderTookBeyondTheRateInTheLastTwoWindows)
{
	constexpr std::int64_t ms = 1'000'000;
	struct look {
		std::int64_t at;
		std::uint64_t reader;
	};
	struct row {
		const char *what;
		std::vector<look> looks; // the first at 1 ms, reader 0
		snd_pcm_uframes_t block;
	};
	const row rows[] = {
		{"at the rate: nothing beyond it", {{2 * ms, 4}, {3 * ms, 8}, {4 * ms, 12}}, 0},
		{"a block of 5 frames in a millisecond", {{2 * ms, 20}}, 4},
		{"the same, a byte short of 5 frames: frames it touched count", {{2 * ms, 19}}, 4},
		{"a block of 5 frames in 5 ms: at the rate", {{6 * ms, 20}}, 0},
		{"a block between two looks a microsecond apart", {{1 * ms + 1000, 20}}, 5},
		{"the largest of two", {{2 * ms, 12}, {3 * ms, 40}, {4 * ms, 44}}, 6},
		{"from the window before", {{2 * ms, 20}, {300 * ms, 24}}, 4},
		{"forgotten two windows on", {{2 * ms, 20}, {300 * ms, 24}, {560 * ms, 28}}, 0},
		{"forgotten after two windows without a look", {{2 * ms, 20}, {560 * ms, 24}}, 0},
		{"a reader faster than the ring: the ring", {{2 * ms, 400}}, 8},
		{"the reader still: nothing", {{2 * ms, 0}, {3 * ms, 0}}, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tl::ledger l = make({});
		tl::restart_at(&l, 0, 0);
		tl::saw_reader(&l, 0, 1 * ms, 1000);
		l.reader_seen = 0;
		for (const look &k : r.looks) {
			tl::saw_reader(&l, k.reader, k.at, 1000);
			l.reader_seen = k.reader;
		}
		EXPECT_EQ(tl::block(&l), r.block);
	}
}

// The position runs ahead of what the reader consumed by its block, but
// never past the frames the FIFO has whole, the application, nor back.
TEST(LedgerBlock, ThePositionRunsAheadOfTheReaderByItsBlockAtMost)
{
	struct row {
		const char *what;
		fixture before;
		std::uint64_t block;
		std::uint64_t reader;
		snd_pcm_uframes_t appl;
		snd_pcm_sframes_t ptr;
	};
	const row rows[] = {
		{"2 frames consumed, a block of 3", eight_sent, 12, 26, 8, 5},
		{"a block of 2 frames and a byte: 3", eight_sent, 9, 26, 8, 5},
		{"no further than the frames in the FIFO", eight_sent, 32, 26, 8, 8},
		{"no further than the split frame's start", split_last, 32, 26, 8, 7},
		{"no further than the application after a rewind", eight_sent, 12, 26, 4, 4},
		{"the reader inside the lead-in: the block reaches a frame into the stream", eight_sent, 8, 14, 8, 1},
		{"the reader inside the lead-in, a block that ends in it: nothing", eight_sent, 3, 14, 8, 0},
		{"never back from what alsa-lib has", seen(6, 8, 0, 8), 0, 26, 8, 6},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tl::ledger l = make(r.before);
		l.block_now = r.block;
		l.block_window_at = 0;
		tl::set_reader(&l, r.reader, r.appl);
		EXPECT_EQ(l.ptr, r.ptr);
	}
}

// After a write the reader is where the last look saw it: settling there
// gives the position set_reader gives, all that was sent where the block
// covers everything written.
TEST(LedgerBlock, SettlingAfterAWriteGivesWhatTheReadersPlaceGives)
{
	struct row {
		const char *what;
		fixture before;
		std::uint64_t reader;
		std::uint64_t block;
		snd_pcm_uframes_t appl;
		snd_pcm_uframes_t pending;
		snd_pcm_sframes_t ptr;
	};
	const row rows[] = {
		{"a block that covers all that was written: everything sent", eight_sent, 26, 32, 8, 0, 8},
		{"a block short of it: the reader and its block", eight_sent, 26, 12, 8, 0, 5},
		{"the reader took everything, no block left", eight_sent, 50, 0, 8, 0, 8},
		{"the split frame's rest still to go", split_last, 26, 32, 8, 0, 7},
		{"sent beyond the application (the reader played frames rewound over)", eight_sent, 26, 32, 4, 0, 4},
		{"during a hand-over, its frames count as the application's", eight_sent, 26, 32, 6, 2, 8},
		{"positions that wrap at the boundary", wrapped, 26, 32, 4, 0, 4},
		{"the reader inside the lead-in, a block that ends in it", eight_sent, 14, 3, 8, 0, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tl::ledger settled = make(r.before);
		settled.reader_seen = r.reader;
		settled.block_now = r.block;
		settled.pending = r.pending;
		tl::ledger reference = settled;
		tl::settle(&settled, r.appl);
		tl::set_reader(&reference, r.reader, r.appl);
		EXPECT_EQ(settled.ptr, r.ptr);
		EXPECT_EQ(settled.ptr, reference.ptr);
	}
}

// ---- Delay ----

TEST(LedgerDelay, WhileStreamingCountsTheFramesWrittenAndTheBytesUnreadBeforeThem)
{
	struct row {
		const char *what;
		fixture before;
		std::uint64_t reader;
		snd_pcm_uframes_t appl;
		snd_pcm_uframes_t delay;
	};
	const row rows[] = {
		{"the reader on frame 2", seen(2, 8, 0, 8), 26, 8, 6},
		{"the reader 1 byte into frame 2: it counts whole", seen(2, 8, 0, 8), 27, 8, 6},
		{"the reader 1 byte into the lead-in: 7 bytes of it, 2 frames", eight_sent, 11, 8, 10},
		{"the reader on the lead-in's start", eight_sent, 10, 8, 10},
		{"the reader 6 bytes before the lead-in, in what an earlier stream left: 14 bytes, 4 frames", eight_sent, 4,
		 8, 12},
		{"the lead-in not all written yet: all of it counts", half_lead_in, 10, 0, 2},
		{"positions across the boundary", seen(62, 4, 60, 4), 26, 2, 4},
		{"positions across alsa-lib's boundary", seen(big - 2, 4, big - 4, 4, big), 26, 2, 4},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tl::ledger l = make(r.before);
		l.reader_seen = r.reader;
		EXPECT_EQ(tl::delay(&l, r.appl, 0, 2), r.delay);
	}
}

// Before the start, what the FIFO holds, the rest of a split frame and the
// lead-in play before the frames; the start does not change the delay: they
// are then the bytes before the stream's origin. The application at 4.
TEST(LedgerDelay, BeforeTheStartCountsWhatPlaysFirstAndTheStartChangesNothing)
{
	struct row {
		const char *what;
		fixture before; // what the FIFO holds: from reader_seen to written
		snd_pcm_uframes_t lead_in_frames;
		snd_pcm_uframes_t delay;
	};
	const row rows[] = {
		{"12 bytes queued, a lead-in of 3 frames: 24 bytes", {.streaming = false, .written = 32, .reader_seen = 20}, 3,
		 4 + 6},
		{"the rest of a split frame too: 26 bytes", {.streaming = false, .written = 32, .split_in = 2, .reader_seen = 20},
		 3, 4 + 7},
		{"11 bytes queued, no lead-in", {.streaming = false, .written = 31, .reader_seen = 20}, 0, 4 + 3},
		{"1 byte queued: a frame", {.streaming = false, .written = 21, .reader_seen = 20}, 0, 4 + 1},
		{"nothing queued, a lead-in of 2 frames", {.streaming = false, .written = 30, .reader_seen = 30}, 2, 4 + 2},
		{"nothing at all", {.streaming = false, .written = 30, .reader_seen = 30}, 0, 4},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tl::ledger l = make(r.before);
		const std::uint64_t queued = l.written - l.reader_seen;
		EXPECT_EQ(tl::delay(&l, 4, queued, r.lead_in_frames), r.delay);
		tl::start(&l, std::uint64_t{r.lead_in_frames} * l.frame_bytes, 0);
		EXPECT_EQ(tl::delay(&l, 4, 0, r.lead_in_frames), r.delay) << "the start changed the delay";
	}
}

// ---- Bytes of another writer ----

TEST(LedgerFifo, BytesBeyondWhatTheStreamCouldHaveLeftAreAnotherWriters)
{
	struct row {
		const char *what;
		std::uint64_t reader_seen;
		std::uint64_t bytes;
		std::uint64_t foreign;
	};
	// 50 bytes written.
	const row rows[] = {
		{"all the reader had not read at the last look", 26, 24, 0},
		{"less: the reader took more since", 26, 10, 0},
		{"an empty FIFO", 26, 0, 0},
		{"1 byte more", 26, 25, 1},
		{"the reader had everything", 50, 5, 5},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		fixture f = eight_sent;
		f.reader_seen = r.reader_seen;
		const tl::ledger l = make(f);
		EXPECT_EQ(tl::foreign_bytes(&l, r.bytes), r.foreign);
	}
	// Adopted, another writer's bytes count as what an earlier stream left.
	fixture f = eight_sent;
	f.reader_seen = 26;
	tl::ledger l = make(f);
	l.foreign = true;
	tl::adopt(&l, 30);
	EXPECT_FALSE(l.foreign);
	EXPECT_EQ(tl::foreign_bytes(&l, 30), 0U);
	EXPECT_EQ(tl::foreign_bytes(&l, 31), 1U);
}

// ---- Drain ----

TEST(LedgerDrain, HeldOneFrameShortWhileAnythingIsUnread)
{
	struct row {
		const char *what;
		fixture before;
		snd_pcm_uframes_t appl;
		bool unread;
		snd_pcm_sframes_t ptr;
	};
	constexpr fixture at_5{.ptr = 5};
	constexpr fixture at_0{.ptr = 0};
	constexpr fixture at_0_big{.boundary = big, .ptr = 0};
	constexpr fixture lead_in_left{.ptr = 5, .lead_left = 4};
	constexpr fixture rest_left{.ptr = 5, .written = 2, .split_in = 2};
	constexpr fixture behind{.ptr = 3};
	const row rows[] = {
		{"the FIFO holds bytes", at_5, 5, true, 4},
		{"the FIFO holds bytes, the application at 0: a frame back across the boundary", at_0, 0, true, 63},
		{"the same at alsa-lib's boundary", at_0_big, 0, true, static_cast<snd_pcm_sframes_t>(big - 1)},
		{"everything read", at_5, 5, false, 5},
		{"lead-in left to write", lead_in_left, 5, false, 4},
		{"the rest of a split frame left to write", rest_left, 5, false, 4},
		{"the position behind the application anyway", behind, 5, true, 3},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tl::ledger l = make(r.before);
		tl::hold_drain(&l, r.appl, r.unread);
		EXPECT_EQ(l.ptr, r.ptr);
		EXPECT_EQ(tl::drained(&l, r.appl), r.ptr == static_cast<snd_pcm_sframes_t>(r.appl));
	}
}

// ---- Writes ----

// A write that splits a frame keeps the rest of that frame, and only that,
// for the next write: with it the FIFO ends on a frame's end. 6-byte frames.
TEST(LedgerWrite, AWriteThatSplitsAFrameKeepsItsRest)
{
	struct row {
		const char *what;
		snd_pcm_uframes_t sent;
		std::uint64_t bytes;
		snd_pcm_uframes_t frames;
		bool split;
		snd_pcm_uframes_t sent_after;
		unsigned int rest; // the tail: bytes `bytes` to the end of the split frame
	};
	const row rows[] = {
		{"whole frames", 0, 12, 2, false, 2, 0},
		{"2 bytes into frame 2", 0, 14, 3, true, 3, 4},
		{"1 byte short of frame 2's end", 0, 17, 3, true, 3, 1},
		{"less than a frame", 0, 5, 1, true, 1, 1},
		{"across the boundary", 63, 14, 3, true, 2, 4},
	};
	unsigned char from[6 * 4];
	for (unsigned int i = 0; i < sizeof from; ++i)
		from[i] = static_cast<unsigned char>(i + 1);
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tl::ledger l = make({.frame_bytes = 6, .sent = r.sent, .written = 20});
		tl::wrote(&l, r.bytes);
		const tl::took took = tl::wrote_frames(&l, r.bytes, from);
		EXPECT_EQ(took.frames, r.frames);
		EXPECT_EQ(took.split, r.split);
		EXPECT_EQ(l.sent, r.sent_after);
		ASSERT_EQ(tl::tail_left(&l), r.rest);
		EXPECT_EQ(std::memcmp(l.tail + l.tail_done, from + r.bytes, r.rest), 0) << "the rest to write is other bytes";
		EXPECT_EQ(tl::end(&l), 20 + 6 * r.frames);
		if (r.split) {
			EXPECT_EQ(tl::split_frame_start(&l), 20 + 6 * (r.frames - 1));
		}
	}
}

} // namespace
