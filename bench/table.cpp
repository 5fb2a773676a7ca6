// SPDX-License-Identifier: LGPL-2.1-or-later
// The table: one row per figure, with each module's value, ratio and target
// beside the reference, printed as Markdown.
#include "bench.hpp"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Printf-style text as a std::string. Output is cut to 1023 characters plus the terminator, and
// since the arguments are C varargs, callers pass strings as c_str() and must match each
// conversion to its argument's type.
std::string fmt(const char *f, ...)
{
	char b[1024];
	va_list args;
	va_start(args, f);
	std::vsnprintf(b, sizeof b, f, args);
	va_end(args);
	return b;
}

// Goes to stderr, so the table on stdout stays plain Markdown.
void progress(const char *what)
{
	std::fprintf(stderr, "bench: %s\n", what);
}

namespace {

struct table_row {
	std::string figure;
	std::vector<cell> cells; // one per module, or none for a reference-only row
	std::string reference;
};
// Filled by row() in call order, which is the order print_table() prints; nothing removes entries.
std::vector<table_row> rows;

} // namespace

void row(const std::string &figure, std::vector<cell> cells, const std::string &reference)
{
	rows.push_back({figure, std::move(cells), reference});
}

const char *yes(bool ok)
{
	return ok ? "reached" : "**not reached**";
}

// A zero, negative or NaN denominator gives a dash instead of a division.
std::string safe_ratio(double a, double b, const char *f)
{
	return b > 0 ? fmt(f, a / b) : std::string("–");
}

void print_table()
{
	std::string head = "| figure | ", rule = "|---|";
	// The reference column sits inside the first module's group, so that module adds four columns
	// and each later one three: two modules make 1 + 4 + 3 = 8. The rule line must grow in step
	// with the heading.
	for (std::size_t i = 0; i < modules.size(); ++i) {
		const std::string name = modules.size() == 1 ? "tarnelofifo" : "tarnelofifo " + modules[i].label;
		head += name + (i == 0 ? " | reference | ratio | target |" : " | ratio | target |");
		rule += i == 0 ? "---|---|---|---|" : "---|---|---|";
		if (i + 1 < modules.size())
			head += " ";
	}
	std::printf("%s\n%s\n", head.c_str(), rule.c_str());
	for (const auto &r : rows) {
		std::string line = "| " + r.figure + " |";
		for (std::size_t i = 0; i < modules.size(); ++i) {
			// A module without a cell gets blank fields, so a reference-only row still has the
			// full column count.
			const cell c = i < r.cells.size() ? r.cells[i] : cell{};
			line += " " + c.value + " |";
			if (i == 0)
				line += " " + r.reference + " |";
			line += " " + c.ratio + " | " + c.target + " |";
		}
		std::printf("%s\n", line.c_str());
	}
}

// A throughput row against (a), (b), (c) and, where it was measured, (e);
// the targets: at least file + null's figure, and 0.8 of the write bound
// that fits the period: 4096-byte writes below 16 KiB periods, 65536-byte
// ones from there on.
void tp_row(const std::string &figure, const tp &t, unsigned period_bytes)
{
	// With 8-byte frames, 1024 frames (8192 bytes) are judged against (b), 2048 frames (16384
	// bytes) against (c).
	const bool big = period_bytes >= 16384;
	const bool bare = !t.bare.mbps.empty();
	row(figure, per_module([&](std::size_t i) {
		    // At 4096-byte periods, 800 MB/s against 1000 for (a) and 900 for (b) misses the first
		    // target but meets the second, whose floor is 720.
		    const double p = t.plugin[i].m();
		    return cell{fmt("%.0f MB/s", p),
				fmt("%.2f · %.2f · %.2f", p / t.file.m(), p / t.bound.m(), p / t.bound64.m()) +
					(bare ? fmt(" · %.2f", p / t.bare.m()) : ""),
				fmt("≥ 1.00 of (a): %s; ≥ 0.80 of (%s): %s", yes(p >= t.file.m()), big ? "c" : "b",
				    yes(p >= 0.8 * (big ? t.bound64.m() : t.bound.m())))};
	    }),
	    fmt("(a) %.0f MB/s · (b) %.0f MB/s · (c) %.0f MB/s", t.file.m(), t.bound.m(), t.bound64.m()) +
		    (bare ? fmt(" · (e) %.0f MB/s (runs %s; %.2f of (a))", t.bare.m(), t.bare.range().c_str(),
				t.bare.m() / t.file.m())
			  : ""));
}

void cpu_rows(const std::string &what, const std::string &where, const tp &t)
{
	// These are costs, so a ratio below 1 means the plugin used less than that reference; no
	// target is set.
	row(fmt("%s CPU of the playing process per GB played, %s", what.c_str(), where.c_str()), per_module([&](std::size_t i) {
		    const double p = t.plugin[i].c();
		    return cell{fmt("%.3f s", p),
				fmt("%.2f · %.2f · %.2f", p / t.file.c(), p / t.bound.c(), p / t.bound64.c()), ""};
	    }),
	    fmt("(a) %.3f s · (b) %.3f s · (c) %.3f s", t.file.c(), t.bound.c(), t.bound64.c()));
	row(fmt("%s its write() calls per 4096 bytes played, refused ones (EAGAIN) included, %s", what.c_str(), where.c_str()),
	    per_module([&](std::size_t i) {
		    const double p = t.plugin[i].w();
		    return cell{fmt("%.2f", p),
				fmt("%.2f · %.2f · %.2f", p / t.file.w(), p / t.bound.w(), p / t.bound64.w()), ""};
	    }),
	    fmt("(a) %.2f · (b) %.2f · (c) %.3f", t.file.w(), t.bound.w(), t.bound64.w()));
}

// "poll 46.0 · write 91.3 (45.1 EAGAIN) · ...", most frequent first; calls
// under 0.5 a second are summed as "others".
std::string by_call(const syscall_fig &f)
{
	// The count comes first in the pair for sorting; equal counts fall back to the name, which
	// keeps the order stable between runs.
	std::vector<std::pair<i64, std::string>> order;
	for (const auto &[name, c] : f.by_name)
		order.push_back({c.calls, name});
	std::sort(order.begin(), order.end(), [](auto &a, auto &b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
	std::string out;
	double others = 0;
	for (const auto &[n, name] : order) {
		const double per_s = static_cast<double>(n) / f.seconds;
		// Over 4 s, one call is 0.25 a second and goes to the sum, two calls are 0.5 and get their
		// own entry.
		if (per_s < 0.5) {
			others += per_s;
			continue;
		}
		std::string item = fmt("%s %.1f", name.c_str(), per_s);
		std::string errs;
		// Error rates are shown beside the call's full rate, not subtracted from it.
		for (const auto &[e, k] : f.by_name.at(name).errors)
			errs += (errs.empty() ? "" : ", ") + fmt("%.1f %s", static_cast<double>(k) / f.seconds, e.c_str());
		if (!errs.empty())
			item += " (" + errs + ")";
		out += (out.empty() ? "" : " · ") + item;
	}
	// Comes last whatever its size, since it is a sum over several names.
	if (others > 0)
		out += (out.empty() ? "" : " · ") + fmt("others %.1f", others);
	return out;
}

// Includes the rare calls that by_call() lumps together. Without a positive duration it returns 0,
// which safe_ratio() shows as a dash when it is the reference.
double total_calls(const syscall_fig &f)
{
	i64 n = 0;
	for (const auto &[name, c] : f.by_name)
		n += c.calls;
	return f.seconds > 0 ? static_cast<double>(n) / f.seconds : 0;
}

} // namespace bench
