// SPDX-License-Identifier: LGPL-2.1-or-later
#include "config.h"

#include "message.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace tarnelo::config {
namespace {
// Turns a PCM's configuration compound into a settings record, then tells alsa-lib which formats,
// access modes and ranges the PCM accepts. The parse walks the compound and passes each named
// entry to one key handler, which picks a typed reader and checks the value; the first refusal
// ends the walk with a message. Checks that depend on several keys wait until the walk is over,
// because keys may come in any order. Declaring must follow a successful parse, since it hands
// over the format list that the parse filled.
constexpr long long max_lead_in_frames = 16384;
// A page: the smallest FIFO the kernel makes.
constexpr long long min_fifo_size = 4096;

// These entries do not pass through the whole_bytes check that declared formats get, so a format
// added here must itself have a physical width in whole bytes.
constexpr unsigned int default_formats[] = {
	SND_PCM_FORMAT_S8,	SND_PCM_FORMAT_U8,	SND_PCM_FORMAT_S16_LE,	SND_PCM_FORMAT_S16_BE,
	SND_PCM_FORMAT_U16_LE,	SND_PCM_FORMAT_U16_BE,	SND_PCM_FORMAT_S24_LE,	SND_PCM_FORMAT_S24_BE,
	SND_PCM_FORMAT_U24_LE,	SND_PCM_FORMAT_U24_BE,

	SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S24_3BE, SND_PCM_FORMAT_U24_3LE, SND_PCM_FORMAT_U24_3BE,

	SND_PCM_FORMAT_S32_LE,	SND_PCM_FORMAT_S32_BE,	SND_PCM_FORMAT_U32_LE,	SND_PCM_FORMAT_U32_BE,
	SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_FLOAT_BE, SND_PCM_FORMAT_FLOAT64_LE, SND_PCM_FORMAT_FLOAT64_BE,

	SND_PCM_FORMAT_S20_LE,	SND_PCM_FORMAT_S20_BE,	SND_PCM_FORMAT_U20_LE,	SND_PCM_FORMAT_U20_BE,

	SND_PCM_FORMAT_S20_3LE, SND_PCM_FORMAT_S20_3BE, SND_PCM_FORMAT_U20_3LE, SND_PCM_FORMAT_U20_3BE,
	SND_PCM_FORMAT_S18_3LE, SND_PCM_FORMAT_S18_3BE, SND_PCM_FORMAT_U18_3LE, SND_PCM_FORMAT_U18_3BE,
};
static_assert(std::size(default_formats) == 34);

// Appending the defaults must leave room for all of them.
constexpr unsigned int max_declared_formats_with_defaults = 25;
// 25 declared and 34 default formats make 59 of the 64 slots, so five more defaults fit before the
// limit of 25 has to come down.
static_assert(max_declared_formats_with_defaults + std::size(default_formats) <= max_formats);

// Interleaved only: the engine's transfer reads whole frames from the first channel area, which
// would hold a single channel with non-interleaved access.
constexpr unsigned int access_list[] = {
	SND_PCM_ACCESS_RW_INTERLEAVED,
	SND_PCM_ACCESS_MMAP_INTERLEAVED,
};
static_assert(std::size(access_list) == 2);

struct param_range {
	int type;
	unsigned int min;
	unsigned int max;
};

// Sixteen channels of a 64-bit float make a frame of 128 bytes. The engine's prepare refuses
// frames above its own maximum, so raising the channel limit means looking at that one too.
constexpr param_range param_ranges[] = {
	{SND_PCM_IOPLUG_HW_PERIOD_BYTES, 512, 262144},
	{SND_PCM_IOPLUG_HW_BUFFER_BYTES, 1024, 524288},
	{SND_PCM_IOPLUG_HW_RATE, 8000, 384000},
	{SND_PCM_IOPLUG_HW_CHANNELS, 1, 16},
	// A period longer than the buffer could never be free: a blocking
	// write would wait for ever.
	{SND_PCM_IOPLUG_HW_PERIODS, 1, 1024},
};
static_assert(std::size(param_ranges) == 5);

// On success the string still belongs to the node, so the configuration tree must outlive every
// use of it.
[[nodiscard]] int read_string(snd_config_t *node, const char *id, const char **value) noexcept
{
	if (snd_config_get_string(node, value) < 0) {
		TARNELO_MSG("Invalid type for %s", id);
		return -EINVAL;
	}
	return 0;
}

// alsa-lib stores a number that does not fit 32 bits as a 64-bit integer;
// either kind is a number here, to be range-checked like any other.
[[nodiscard]] int read_integer(snd_config_t *node, const char *id, long long *value) noexcept
{
	long small = 0;
	if (snd_config_get_integer(node, &small) == 0) {
		*value = small;
		return 0;
	}
	if (snd_config_get_integer64(node, value) == 0)
		return 0;
	TARNELO_MSG("Invalid type for %s", id);
	return -EINVAL;
}

// A boolean as alsa-lib's own keys take it: 0 or 1, or one of its words
// (yes/no, on/off, true/false, 1/0, in any case), quoted or not. Anything
// else is refused rather than read as false: a stored configuration that
// says "on" must not turn the feature off.
[[nodiscard]] int read_bool(snd_config_t *node, const char *id, std::uint8_t *value) noexcept
{
	long number = 0;
	const char *text = nullptr;
	// Starts as a refusal, so a number such as 2 falls through to the common error exit and the
	// caller's value keeps its default.
	int truth = -EINVAL;
	if (snd_config_get_integer(node, &number) == 0) {
		if (number == 0 || number == 1)
			truth = static_cast<int>(number);
		else
			TARNELO_MSG("The value %ld for key %s is not a boolean: use true or false (or yes/no, on/off, 1/0)",
				    number, id);
	} else if (snd_config_get_string(node, &text) == 0) {
		truth = snd_config_get_bool_ascii(text);
		if (truth < 0)
			TARNELO_MSG("The value %s for key %s is not a boolean: use true or false (or yes/no, on/off, 1/0)",
				    text, id);
	} else {
		TARNELO_MSG("Invalid type for %s", id);
	}
	if (truth < 0)
		return -EINVAL;
	*value = static_cast<std::uint8_t>(truth);
	return 0;
}

// Only formats whose samples are whole bytes can travel as whole frames.
[[nodiscard]] bool whole_bytes(snd_pcm_format_t format) noexcept
{
	// The physical width counts padding: S24_LE takes 32 bits and S24_3LE 24, and both pass, while
	// a 4-bit ADPCM sample does not. An error from alsa-lib is negative and fails the first test.
	const int bits = snd_pcm_format_physical_width(format);
	return bits > 0 && bits % 8 == 0;
}

[[nodiscard]] int parse_key(snd_config_t *node, const char *id, settings *s) noexcept
{
	if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0)
		return 0;
	if (std::strcmp(id, "debug") == 0)
		return read_integer(node, id, &s->debug);
	if (std::strcmp(id, "fifo") == 0)
		return read_string(node, id, &s->fifo);

	const char *text = nullptr;
	// Has to come before the prefix test below, which would otherwise take this key for a format
	// declaration.
	if (std::strcmp(id, "format_append") == 0) {
		const int err = read_string(node, id, &text);
		if (err == 0 && std::strcmp(text, "true") == 0)
			s->append_defaults = true;
		return err;
	}
	if (std::strncmp(id, "format_", 7) == 0) {
		// The count rises before the check, so the first format goes to slot 0 and the 64th
		// declaration is refused.
		if (++s->format_count > max_formats - 1) {
			TARNELO_MSG("Too many formats declared");
			return -EINVAL;
		}
		const int err = read_string(node, id, &text);
		if (err < 0)
			return err;
		const snd_pcm_format_t format = snd_pcm_format_value(text);
		if (format == SND_PCM_FORMAT_UNKNOWN || !whole_bytes(format)) {
			TARNELO_MSG("The value %s for key %s is not a valid format", text, id);
			return -EINVAL;
		}
		s->formats[s->format_count - 1] = static_cast<unsigned int>(format);
		return 0;
	}
	if (std::strcmp(id, "clear_on_drop") == 0)
		return read_bool(node, id, &s->clear_on_drop);
	if (std::strcmp(id, "lead_in_frames") == 0) {
		const int err = read_integer(node, id, &s->lead_in_frames);
		// The message spells out the limit as a literal, so it has to change together with
		// max_lead_in_frames.
		if (err == 0 && (s->lead_in_frames < 0 || s->lead_in_frames > max_lead_in_frames)) {
			TARNELO_MSG("Lead in frames must be >= 0 and <= 16384");
			return -EINVAL;
		}
		return err;
	}
	if (std::strcmp(id, "fifo_size") == 0) {
		const int err = read_integer(node, id, &s->fifo_size);
		// Zero, the default, passes; 1 to 4095 and negative values are refused. No upper limit is
		// applied here.
		if (err == 0 && (s->fifo_size < 0 || (s->fifo_size > 0 && s->fifo_size < min_fifo_size))) {
			TARNELO_MSG("fifo_size must be 0 or >= 4096");
			return -EINVAL;
		}
		return err;
	}
	// A misspelt key stops the parse instead of being ignored.
	TARNELO_MSG("Unknown field %s", id);
	return -EINVAL;
}
} // namespace

// After a failure the record may be partly filled, as keys read before the bad one have already
// been stored.
int parse(snd_config_t *conf, settings *s) noexcept
{
	for (snd_config_iterator_t i = snd_config_iterator_first(conf), end = snd_config_iterator_end(conf); i != end;
	     i = snd_config_iterator_next(i)) {
		snd_config_t *node = snd_config_iterator_entry(i);
		const char *id = nullptr;
		if (snd_config_get_id(node, &id) < 0)
			continue;
		const int err = parse_key(node, id, s);
		if (err < 0)
			return err;
	}
	if (s->fifo == nullptr) {
		TARNELO_MSG("A control fifo location must be provided");
		return -EINVAL;
	}
	if (s->format_count == 0 || s->append_defaults) {
		if (s->format_count > max_declared_formats_with_defaults) {
			TARNELO_MSG("Too many sound formats specified");
			return -EINVAL;
		}
		// The defaults go in behind the declared formats: with two declared and appending on, they
		// fill slots 2 to 35 and the count becomes 36. Duplicates are not removed.
		std::copy(std::begin(default_formats), std::end(default_formats), s->formats + s->format_count);
		s->format_count += static_cast<unsigned int>(std::size(default_formats));
	}
	return 0;
}

// Stops at the first error from alsa-lib; what was declared before it is not undone.
int declare(snd_pcm_ioplug_t *io, const settings *s) noexcept
{
	for (const param_range &range : param_ranges) {
		const int err = snd_pcm_ioplug_set_param_minmax(io, range.type, range.min, range.max);
		if (err < 0)
			return err;
	}
	int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, s->format_count, s->formats);
	if (err < 0)
		return err;
	err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS,
					    static_cast<unsigned int>(std::size(access_list)), access_list);
	return err;
}

} // namespace tarnelo::config
