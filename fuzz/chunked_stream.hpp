#pragma once

// A peer's byte stream as the frame readers meet it: in chunks. The frame targets' inputs carry the
// stream and the places where it is cut; a writer thread hands the chunks to a socket one at a time,
// each only once the reader has taken everything before it, so every cut is a short read.
//
// A frame target's input:
//   byte 0           how many cut sizes follow (the byte modulo kMostCuts + 1)
//   that many bytes  one chunk each: a byte below 0x80 is a chunk of (byte + 1) bytes, one from 0x80
//                    up a chunk of (byte - 0x7f) * kLargeChunkBytes, so cuts reach deep into frames
//                    at the readers' limits; the stream's rest is the last chunk
//   the rest         the stream, where kRunMarker, a 3-byte little-endian count and one byte stand
//                    for that byte repeated count times: a frame of the largest length the reader
//                    takes fits in a short input
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzzing {

// Cuts beyond this many add nothing a reader has not met at the earlier ones.
inline constexpr std::size_t kMostCuts = 32;
// The unit of large chunks: the 64 KiB in which the service's reader takes a body is a multiple.
inline constexpr std::size_t kLargeChunkBytes = 8 * 1024;
inline constexpr std::string_view kRunMarker{"\xff\xfe", 2};
inline constexpr std::size_t kRunCountBytes = 3;
// A stream longer than this is read once, in its chunks, and a frame read is written again and
// read back only up to this length: the streams of MiBs are there for the readers' limits, and
// each further reading of one costs the sanitized build as much as the first.
inline constexpr std::size_t kLongestStreamReadTwice = 64 * 1024;

// The unsigned little-endian number in `bytes` (the frames' lengths, the runs' counts).
inline std::size_t littleEndian(std::string_view bytes) {
    std::size_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::size_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    return value;
}

struct ChunkedStream {
    std::string bytes;
    // Sizes of the chunks before the last; their sum may pass the stream's end, which ends it there.
    std::vector<std::size_t> chunks;
};

// The stream an input describes, runs expanded; none when it would pass `largestStream`.
inline std::optional<ChunkedStream> chunkedStreamOf(std::string_view input, std::size_t largestStream) {
    ChunkedStream stream;
    if (input.empty()) return stream;
    std::size_t cuts = static_cast<unsigned char>(input[0]) % (kMostCuts + 1);
    input.remove_prefix(1);
    for (; cuts > 0 && !input.empty(); --cuts) {
        const auto size = static_cast<unsigned char>(input[0]);
        stream.chunks.push_back(size < 0x80 ? std::size_t{size} + 1 : (std::size_t{size} - 0x7f) * kLargeChunkBytes);
        input.remove_prefix(1);
    }
    // Twice over the description: first the length, so that a stream too long is refused before
    // anything is held and the one that is not is held in one allocation, then the bytes.
    auto expand = [&input](auto literal, auto run) {
        std::string_view rest = input;
        while (!rest.empty()) {
            std::size_t marker = std::min(rest.find(kRunMarker), rest.size());
            literal(rest.substr(0, marker));
            rest.remove_prefix(marker);
            if (rest.empty()) break;
            rest.remove_prefix(kRunMarker.size());
            if (rest.size() < kRunCountBytes + 1) {
                // A marker without its count and byte is kept as it stands.
                literal(kRunMarker);
                continue;
            }
            run(littleEndian(rest.substr(0, kRunCountBytes)), rest[kRunCountBytes]);
            rest.remove_prefix(kRunCountBytes + 1);
        }
    };
    std::size_t length = 0;
    expand([&](std::string_view literal) { length += literal.size(); }, [&](std::size_t count, char) { length += count; });
    if (length > largestStream) return std::nullopt;
    stream.bytes.reserve(length);
    expand([&](std::string_view literal) { stream.bytes.append(literal); },
           [&](std::size_t count, char byte) { stream.bytes.append(count, byte); });
    return stream;
}

// The most body bytes of one input that the JSON reader may read to their end: at one to two
// seconds per MiB, read up to four times (the model, the readings whole and in chunks, the reading
// back), they stay a few seconds, far inside the fuzzer's limit per input.
inline constexpr std::size_t kMostJSONBytes = 256 * 1024;

// Whether the whole frame bodies of the stream (frames that each begin with a 4-byte little-endian
// body length) that may be JSON, those that start with a byte JSON text can start with, add up to
// at most kMostJSONBytes. Longer bodies are there for the frame readers' lengths and short reads,
// which do not depend on what a body holds, and a body that starts otherwise is refused at its
// first byte. The walk ends at the first length above `largestBody`, which no reader reads past.
inline bool jsonWithinBudget(std::string_view stream, std::size_t largestBody) {
    constexpr std::size_t kHeaderBytes = 4;
    constexpr std::string_view kJSONStarts{" \t\r\n{[\"-0123456789tfn"};
    std::size_t jsonBytes = 0;
    while (stream.size() >= kHeaderBytes) {
        const std::size_t length = littleEndian(stream.substr(0, kHeaderBytes));
        stream.remove_prefix(kHeaderBytes);
        if (length > largestBody || length > stream.size()) break;
        if (length > 0 && kJSONStarts.find(stream[0]) != std::string_view::npos) jsonBytes += length;
        stream.remove_prefix(length);
    }
    return jsonBytes <= kMostJSONBytes;
}

// The input that describes `bytes` cut into `chunks`, for seed makers: runs of 64 or more of one
// byte become run markers.
inline std::string chunkedStreamInput(std::string_view bytes, const std::vector<unsigned char>& chunks = {}) {
    std::string input(1, static_cast<char>(chunks.size()));
    for (unsigned char chunk : chunks) input += static_cast<char>(chunk);
    constexpr std::size_t kShortestRun = 64;
    constexpr std::size_t kLongestRun = (std::size_t{1} << (8 * kRunCountBytes)) - 1;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t run = 1;
        while (at + run < bytes.size() && bytes[at + run] == bytes[at] && run < kLongestRun) ++run;
        if (run < kShortestRun) {
            input += bytes[at++];
            continue;
        }
        input += kRunMarker;
        for (std::size_t i = 0; i < kRunCountBytes; ++i) input += static_cast<char>((run >> (8 * i)) & 0xff);
        input += bytes[at];
        at += run;
    }
    return input;
}

// The thread that writes the chunks, one for the process: a thread made per reading costs the
// sanitized build more than the reading itself. Thread contract: one reading at a time, handed over
// and awaited under the one lock.
class ChunkWriter {
public:
    ChunkWriter() { std::thread([this] { run(); }).detach(); }

    // Writes `stream` in `chunks` to `sockets.sender` once the reader has taken each chunk, then shuts
    // the writing side; stops early once `readerDone` is set.
    void begin(SocketPair& sockets, std::string_view stream, const std::vector<std::size_t>& chunks,
               const std::atomic<bool>& readerDone) {
        std::lock_guard<std::mutex> guard(lock_);
        job_ = Job{&sockets, stream, &chunks, &readerDone};
        finished_ = false;
        changed_.notify_all();
    }

    void awaitEnd() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return finished_; });
    }

private:
    struct Job {
        SocketPair* sockets;
        std::string_view stream;
        const std::vector<std::size_t>* chunks;
        const std::atomic<bool>* readerDone;
    };

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> guard(lock_);
                changed_.wait(guard, [this] { return job_.has_value(); });
                job = *job_;
                job_.reset();
            }
            write(job);
            std::lock_guard<std::mutex> guard(lock_);
            finished_ = true;
            changed_.notify_all();
        }
    }

    static void write(const Job& job) {
        auto sendAll = [&](std::string_view chunk) {
            while (!chunk.empty()) {
                ssize_t sent = send(job.sockets->sender, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (sent <= 0) return false;  // the reader's end went away
                chunk.remove_prefix(static_cast<std::size_t>(sent));
            }
            return true;
        };
        const std::string_view stream = job.stream;
        std::size_t at = 0;
        for (std::size_t chunk : *job.chunks) {
            if (at >= stream.size()) break;
            std::size_t size = std::min(chunk, stream.size() - at);
            if (!sendAll(stream.substr(at, size))) return;
            at += size;
            // The next chunk goes only once this one is all taken, so the reader's next read ends here.
            int unread = 0;
            while (!*job.readerDone && ioctl(job.sockets->receiver, FIONREAD, &unread) == 0 && unread > 0) sched_yield();
            if (*job.readerDone) return;
        }
        if (at < stream.size() && !sendAll(stream.substr(at))) return;
        shutdown(job.sockets->sender, SHUT_WR);
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<Job> job_;
    bool finished_ = true;
};

// Gives `stream` to the reader's end of a socket pair, in `chunks` (the stream's rest last), then
// shuts the writing side. `read` runs on the calling thread against the reader's end; once it
// returns, whatever it left unread is dropped.
template <typename Read>
auto readInChunks(std::string_view stream, const std::vector<std::size_t>& chunks, Read read) {
    SocketPair sockets(256 * 1024);
    std::atomic<bool> readerDone = false;
    ChunkWriter& writer = madeOnce<ChunkWriter>();
    writer.begin(sockets, stream, chunks, readerDone);
    struct StopsTheWriter {
        SocketPair& sockets;
        std::atomic<bool>& readerDone;
        ChunkWriter& writer;
        ~StopsTheWriter() {
            readerDone = true;
            // A writer blocked on a full socket fails its send instead.
            shutdown(sockets.receiver, SHUT_RDWR);
            writer.awaitEnd();
        }
    } stops{sockets, readerDone, writer};
    return read(sockets.receiver);
}

}  // namespace corvane::fuzzing
