// Scans of a block of text for the copies that work on whole blocks: the
// lines that may begin with two given bytes, and where a text does not go to
// a text file as it stands. Both look at windows of TEXT_MASK_BYTES bytes and
// give a bit for each byte of a window. Where the processor has AVX2 a
// window takes a few instructions of 32 bytes each; elsewhere the compiler's
// vectors of 16 bytes do the work (SSE2 or NEON, say), and where there are
// none, or for the last bytes of a text, they are looked at one at a time.
#include "platform/platform.h"
#include "platform/textfile.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TEXT_SCAN_AVX2 1
#include <immintrin.h>
#endif

namespace {

// ---- One byte at a time ----

// Whether a line whose first byte is text[i] may begin with `first` and
// `second`; there is a byte after it when `more`.
bool may_begin(const unsigned char* text, size_t i, bool more, unsigned char first,
               unsigned char second)
{
    if (text[i] == '\r')
        return true;
    return text[i] == first && (!more || text[i + 1] == second || text[i + 1] == '\r');
}

size_t line_starts_by_bytes(const unsigned char* text, size_t count, size_t at,
                            unsigned char first, unsigned char second, bool line_start,
                            uint64_t* starts)
{
    for (; at < count; at += TEXT_MASK_BYTES) {
        size_t end = count - at < TEXT_MASK_BYTES ? count : at + TEXT_MASK_BYTES;
        for (size_t i = at; i < end; ++i) {
            bool at_start = i == 0 ? line_start : text[i - 1] == '\n';
            if (at_start && may_begin(text, i, i + 1 < count, first, second))
                *starts |= uint64_t{1} << (i - at);
        }
        if (*starts != 0)
            return at;
    }
    return count;
}

size_t unpaired_by_bytes(const unsigned char* text, size_t count, size_t at, uint64_t* unpaired)
{
    for (; at < count; at += TEXT_MASK_BYTES) {
        size_t end = count - at < TEXT_MASK_BYTES ? count : at + TEXT_MASK_BYTES;
        for (size_t i = at; i < end; ++i) {
            bool feed_after = i + 1 < count && text[i + 1] == '\n';
            if ((text[i] == '\r') != feed_after)
                *unpaired |= uint64_t{1} << (i - at);
        }
        if (*unpaired != 0)
            return at;
    }
    return count;
}

// ---- The compiler's vectors, 16 bytes at a time ----

#if defined(__GNUC__) || defined(__clang__)
#define TEXT_SCAN_VECTORS 1

typedef unsigned char Vector16 __attribute__((vector_size(16)));

Vector16 load_16(const unsigned char* text)
{
    Vector16 bytes;
    memcpy(&bytes, text, sizeof bytes);
    return bytes;
}

Vector16 splat_16(unsigned char byte)
{
    Vector16 bytes = {};
    return bytes + byte;
}

// 0xFF where the bytes are equal, else 0.
Vector16 equal_16(Vector16 a, Vector16 b)
{
    return reinterpret_cast<Vector16>(a == b);
}

bool any_16(Vector16 bytes)
{
    uint64_t halves[2];
    memcpy(halves, &bytes, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// Bit i for byte i of eight bytes that are each 0 or 0xFF.
uint64_t bits_of_8(uint64_t bytes)
{
    if constexpr (std::endian::native == std::endian::big)
        bytes = __builtin_bswap64(bytes);
    return (bytes & 0x8080808080808080u) * 0x0002040810204081u >> 56;
}

uint64_t bits_of_16(Vector16 bytes)
{
    uint64_t halves[2];
    memcpy(halves, &bytes, sizeof halves);
    return bits_of_8(halves[0]) | bits_of_8(halves[1]) << 8;
}

Vector16 line_starts_16(const unsigned char* here, Vector16 before, unsigned char first,
                        unsigned char second)
{
    const Vector16 carriage_return = splat_16('\r');
    Vector16 bytes = load_16(here);
    Vector16 after = load_16(here + 1);
    Vector16 next = equal_16(after, splat_16(second)) | equal_16(after, carriage_return);
    Vector16 begins = (equal_16(bytes, splat_16(first)) & next) | equal_16(bytes, carriage_return);
    return begins & equal_16(before, splat_16('\n'));
}

size_t line_starts_vectors(const unsigned char* text, size_t count, unsigned char first,
                           unsigned char second, bool line_start, uint64_t* starts)
{
    size_t at = 0;
    for (; count - at > TEXT_MASK_BYTES; at += TEXT_MASK_BYTES) {
        const unsigned char* window = text + at;
        // The byte before the text is a line feed when the text begins a line.
        unsigned char shifted[16] = {static_cast<unsigned char>(line_start ? '\n' : 0)};
        if (at == 0)
            memcpy(shifted + 1, window, 15);
        Vector16 before = at == 0 ? load_16(shifted) : load_16(window - 1);
        Vector16 a = line_starts_16(window, before, first, second);
        Vector16 b = line_starts_16(window + 16, load_16(window + 15), first, second);
        Vector16 c = line_starts_16(window + 32, load_16(window + 31), first, second);
        Vector16 d = line_starts_16(window + 48, load_16(window + 47), first, second);
        if (any_16(a | b | c | d)) {
            *starts = bits_of_16(a) | bits_of_16(b) << 16 | bits_of_16(c) << 32 |
                      bits_of_16(d) << 48;
            return at;
        }
    }
    return line_starts_by_bytes(text, count, at, first, second, line_start, starts);
}

Vector16 unpaired_16(const unsigned char* here)
{
    return equal_16(load_16(here), splat_16('\r')) ^ equal_16(load_16(here + 1), splat_16('\n'));
}

size_t unpaired_vectors(const unsigned char* text, size_t count, size_t at, uint64_t* unpaired)
{
    for (; count - at > TEXT_MASK_BYTES; at += TEXT_MASK_BYTES) {
        const unsigned char* window = text + at;
        Vector16 a = unpaired_16(window);
        Vector16 b = unpaired_16(window + 16);
        Vector16 c = unpaired_16(window + 32);
        Vector16 d = unpaired_16(window + 48);
        if (any_16(a | b | c | d)) {
            *unpaired = bits_of_16(a) | bits_of_16(b) << 16 | bits_of_16(c) << 32 |
                        bits_of_16(d) << 48;
            return at;
        }
    }
    return unpaired_by_bytes(text, count, at, unpaired);
}

#endif

// ---- AVX2, 32 bytes at a time ----

#if defined(TEXT_SCAN_AVX2)

#define AVX2 __attribute__((target("avx2")))

AVX2 __m256i load_32(const unsigned char* text)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
}

AVX2 uint64_t mask_of(__m256i low, __m256i high)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(low))) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

// `here` with the bytes before each of them in `before` and after each in
// `after`: where a line may begin with `first` and `second`.
AVX2 __m256i line_starts_32(__m256i here, __m256i before, __m256i after, __m256i first,
                            __m256i second)
{
    const __m256i line_feed = _mm256_set1_epi8('\n');
    const __m256i carriage_return = _mm256_set1_epi8('\r');
    __m256i next = _mm256_or_si256(_mm256_cmpeq_epi8(after, second),
                                   _mm256_cmpeq_epi8(after, carriage_return));
    __m256i begins = _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(here, first), next),
                                     _mm256_cmpeq_epi8(here, carriage_return));
    return _mm256_and_si256(begins, _mm256_cmpeq_epi8(before, line_feed));
}

// The 32 bytes of `here` moved up by one, `below` coming in as the first.
AVX2 __m256i shifted_in(__m256i here, unsigned char below)
{
    // The low half moved into the high half's place, and zero below it,
    // gives alignr the byte that crosses from one half into the other.
    __m256i lower = _mm256_permute2x128_si256(here, here, 0x08);
    __m256i shifted = _mm256_alignr_epi8(here, lower, 15);
    return _mm256_or_si256(shifted, _mm256_zextsi128_si256(_mm_cvtsi32_si128(below)));
}

// Each window needs the byte after it, and but for the first the byte
// before it, in the text.
AVX2 size_t line_starts_avx2(const unsigned char* text, size_t count, unsigned char first,
                             unsigned char second, bool line_start, uint64_t* starts)
{
    const __m256i first_byte = _mm256_set1_epi8(static_cast<char>(first));
    const __m256i second_byte = _mm256_set1_epi8(static_cast<char>(second));
    size_t at = 0;
    for (; count - at > TEXT_MASK_BYTES; at += TEXT_MASK_BYTES) {
        const unsigned char* window = text + at;
        __m256i here = load_32(window);
        __m256i before = at > 0 ? load_32(window - 1) : shifted_in(here, line_start ? '\n' : 0);
        __m256i low = line_starts_32(here, before, load_32(window + 1), first_byte, second_byte);
        __m256i high = line_starts_32(load_32(window + 32), load_32(window + 31),
                                      load_32(window + 33), first_byte, second_byte);
        if (!_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high))) {
            *starts = mask_of(low, high);
            return at;
        }
    }
    return line_starts_by_bytes(text, count, at, first, second, line_start, starts);
}

AVX2 size_t unpaired_avx2(const unsigned char* text, size_t count, size_t at, uint64_t* unpaired)
{
    const __m256i line_feed = _mm256_set1_epi8('\n');
    const __m256i carriage_return = _mm256_set1_epi8('\r');
    for (; count - at > TEXT_MASK_BYTES; at += TEXT_MASK_BYTES) {
        const unsigned char* window = text + at;
        // A carriage return and a line feed after it are found together.
        __m256i low = _mm256_xor_si256(_mm256_cmpeq_epi8(load_32(window), carriage_return),
                                       _mm256_cmpeq_epi8(load_32(window + 1), line_feed));
        __m256i high = _mm256_xor_si256(_mm256_cmpeq_epi8(load_32(window + 32), carriage_return),
                                        _mm256_cmpeq_epi8(load_32(window + 33), line_feed));
        if (!_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high))) {
            *unpaired = mask_of(low, high);
            return at;
        }
    }
    return unpaired_by_bytes(text, count, at, unpaired);
}

#endif

// How the scans look at the bytes.
enum ScanWay {
    SCAN_AVX2,
    SCAN_VECTORS,
    SCAN_BYTES,
};

// The fastest way the processor offers.
ScanWay fastest_way()
{
#if defined(TEXT_SCAN_AVX2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return SCAN_AVX2;
#endif
#if defined(TEXT_SCAN_VECTORS)
    return SCAN_VECTORS;
#else
    return SCAN_BYTES;
#endif
}

size_t line_starts_from_0(const unsigned char* text, size_t count, unsigned char first,
                          unsigned char second, bool line_start, uint64_t* starts)
{
    return line_starts_by_bytes(text, count, 0, first, second, line_start, starts);
}

typedef size_t (*LineStartScan)(const unsigned char*, size_t, unsigned char, unsigned char, bool,
                                uint64_t*);
typedef size_t (*UnpairedScan)(const unsigned char*, size_t, size_t, uint64_t*);

// The scans of one way, called through pointers so that the way is chosen
// once, at the first scan.
struct Scans {
    ScanWay way;
    LineStartScan line_starts;
    UnpairedScan unpaired;
};

Scans scans_of(ScanWay way)
{
    switch (way) {
#if defined(TEXT_SCAN_AVX2)
    case SCAN_AVX2:
        return {way, line_starts_avx2, unpaired_avx2};
#endif
#if defined(TEXT_SCAN_VECTORS)
    case SCAN_VECTORS:
        return {way, line_starts_vectors, unpaired_vectors};
#endif
    default:
        return {SCAN_BYTES, line_starts_from_0, unpaired_by_bytes};
    }
}

size_t choose_line_starts(const unsigned char* text, size_t count, unsigned char first,
                          unsigned char second, bool line_start, uint64_t* starts);
size_t choose_unpaired(const unsigned char* text, size_t count, size_t from, uint64_t* unpaired);

Scans scans = {SCAN_BYTES, choose_line_starts, choose_unpaired};

size_t choose_line_starts(const unsigned char* text, size_t count, unsigned char first,
                          unsigned char second, bool line_start, uint64_t* starts)
{
    scans = scans_of(fastest_way());
    return scans.line_starts(text, count, first, second, line_start, starts);
}

size_t choose_unpaired(const unsigned char* text, size_t count, size_t from, uint64_t* unpaired)
{
    scans = scans_of(fastest_way());
    return scans.unpaired(text, count, from, unpaired);
}

}  // namespace

size_t text_find_line_starts(const unsigned char* text, size_t count, unsigned char first,
                             unsigned char second, bool line_start, uint64_t* starts)
{
    *starts = 0;
    return scans.line_starts(text, count, first, second, line_start, starts);
}

size_t text_find_unpaired(const unsigned char* text, size_t count, size_t from, uint64_t* unpaired)
{
    *unpaired = 0;
    return scans.unpaired(text, count, from, unpaired);
}

ScanChoice text_scan_set_way(ScanChoice way)
{
    ScanWay fastest = fastest_way();
    bool unchosen = scans.line_starts == choose_line_starts;
    ScanChoice before = unchosen || scans.way == fastest ? SCAN_FASTEST
                        : scans.way == SCAN_VECTORS      ? SCAN_WITH_VECTORS
                                                         : SCAN_BY_BYTES;
    if (way == SCAN_FASTEST)
        scans = scans_of(fastest);
    else if (way == SCAN_WITH_VECTORS && fastest != SCAN_BYTES)
        scans = scans_of(SCAN_VECTORS);
    else
        scans = scans_of(SCAN_BYTES);
    return before;
}
