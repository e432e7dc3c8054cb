// Fuzz target: the key decoder on any byte stream. The keys must not depend
// on how the stream is split between reads when no pause comes between
// them: the whole stream at once, one byte per read and reads of varying
// size into a reader's buffer must all give the same keys.
#include "fuzz/fuzz_support.h"

#include "platform/terminal/keyboard.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// The terminal reader's buffer.
const size_t READER_BUFFER = 64;

// Decodes what is pending until the decoder needs more bytes.
void decode_all(KeyDecoder* decoder, std::vector<unsigned char>& pending, bool paused,
                std::vector<int>& keys)
{
    for (;;) {
        int key = DECODE_NONE;
        size_t used = decode_key(decoder, pending.data(), pending.size(), paused, &key);
        if (used > pending.size())
            fuzz_fail("the decoder consumed more bytes than were pending");
        if (key != DECODE_NONE) {
            if (key < 0 || key > 0xFFFF)
                fuzz_fail("a key that is no BIOS word");
            keys.push_back(key);
        }
        if (used == 0 && key != DECODE_NONE)
            fuzz_fail("a key from no bytes");
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
        if (used == 0 || pending.empty()) {
            if (paused && !pending.empty())
                fuzz_fail("bytes left pending after a pause");
            return;
        }
    }
}

// Feeds `stream` in reads whose sizes `next_size` gives, never more than the
// reader's buffer holds, and then lets the pause pass.
std::vector<int> decode_split(const std::vector<unsigned char>& stream,
                              const std::function<size_t()>& next_size)
{
    KeyDecoder decoder;
    key_decoder_reset(&decoder);
    std::vector<unsigned char> pending;
    std::vector<int> keys;
    size_t fed = 0;
    while (fed < stream.size()) {
        size_t room = READER_BUFFER - pending.size();
        if (room == 0)
            fuzz_fail("the decoder waits for more bytes than a reader's buffer holds");
        size_t take = next_size();
        take = take < room ? take : room;
        take = take < stream.size() - fed ? take : stream.size() - fed;
        pending.insert(pending.end(), stream.begin() + static_cast<long>(fed),
                       stream.begin() + static_cast<long>(fed + take));
        fed += take;
        decode_all(&decoder, pending, false, keys);
    }
    decode_all(&decoder, pending, true, keys);
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    uint32_t seed = input.ConsumeIntegral<uint32_t>() | 1;
    std::vector<unsigned char> stream = input.ConsumeRemainingBytes<unsigned char>();

    KeyDecoder decoder;
    key_decoder_reset(&decoder);
    std::vector<unsigned char> pending = stream;
    std::vector<int> whole;
    decode_all(&decoder, pending, false, whole);
    decode_all(&decoder, pending, true, whole);

    std::vector<int> bytewise = decode_split(stream, [] { return size_t{1}; });
    if (bytewise != whole)
        fuzz_fail("keys differ when the stream comes one byte per read");
    std::vector<int> varied = decode_split(stream, [&seed] {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        return size_t{1} + seed % READER_BUFFER;
    });
    if (varied != whole)
        fuzz_fail("keys differ when the stream comes in reads of varying size");
    return 0;
}
