// The digest of a LUN as the writer puts it on the target, on a thread of
// its own so the export's threads never wait for the hash function.
//
// The hasher walks the LUN in order. A stripe the writer writes from its
// buffers is offered before the write and hashed from those buffers while
// the write runs and after it: the writer goes on with the next stripes and
// gives the buffers back only once the hasher is done with them, so the
// hash lags at most kOfferQueue stripes behind. What no buffer holds
// (stripes the kernel copied, and the stripes an earlier run left on the
// target) is read back from the target once it is there. A target that
// cannot be read back (a pipe) must have every stripe offered.
#pragma once

#include "engine/Context.h"
#include "format/Interleave.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

namespace corvane {

using format::kChunksPerRun;

// Whether the hash is one an export can compute: "sha256", "md5", "sha1".
bool KnownHash(const std::string& name);

class StripeHasher {
public:
    // readFd: the target, opened for reading (-1: it cannot be read back);
    // start: where the LUN begins on it; onTarget: LUN bytes already there
    // (an earlier run's), read back first.
    StripeHasher(std::string algorithm, int readFd, uint64_t start, uint64_t lunBytes, uint64_t onTarget);
    ~StripeHasher();
    StripeHasher(const StripeHasher&) = delete;
    StripeHasher& operator=(const StripeHasher&) = delete;

    // Starts the thread; false (error says why) when the algorithm is
    // unknown or the thread cannot start.
    bool Start(std::string& error);

    // Offers the hasher takes before the writer waits for it.
    static constexpr unsigned kOfferQueue = 8;
    // Writer thread, stripes in LUN order. chunks: the stripe's 128 KiB
    // chunks in LUN order, readable until the hasher is done with this
    // offer. Returns the offer's number (from 1); waits while kOfferQueue
    // offers are pending.
    uint64_t Offer(uint64_t stripe, const std::array<const uint8_t*, kChunksPerRun>& chunks);
    // Whether the hasher is done with offer number n; until it is.
    bool OfferDone(uint64_t n) const { return m_offersDone.load(std::memory_order_acquire) >= n; }
    void AwaitOffer(uint64_t n);
    // LUN bytes [0, lunEnd) are on the target.
    void Written(uint64_t lunEnd);

    // Once nothing more is written: the digest in lowercase hex, empty when
    // not every byte of the LUN was hashed (why: error).
    std::string Finish(std::string& error);

private:
    // Pending offers: number n (from 1) in m_queue[(n - 1) % kOfferQueue].
    struct Offered {
        uint64_t stripe = 0;
        std::array<const uint8_t*, kChunksPerRun> chunks{};
    };
    void Loop(const std::stop_token& finish);
    // Hashes the oldest pending offer when it is next (else fails), and
    // gives the writer its buffers back.
    void TakeOffer(const Offered& offer);
    // Hashes the next piece of what the target holds up to ready.
    void ReadBack(std::vector<uint8_t>& buffer, uint64_t ready);
    // The digest of the whole LUN, once nothing more will come.
    void Digest();
    void Fail(std::string why);

    const std::string m_algorithm;
    const int m_fd;
    const uint64_t m_start, m_end;
    std::atomic<uint64_t> m_ready;
    std::array<Offered, kOfferQueue> m_queue{};
    uint64_t m_offers = 0;                   // writer thread only
    std::atomic<uint64_t> m_offersPosted{0}; // offers whose entry is filled in
    std::atomic<uint64_t> m_offersDone{0};   // offers the hasher is done with
    std::atomic<uint64_t> m_events{0};       // bumped whenever there is news for the hasher
    void* m_md = nullptr;                    // EVP_MD_CTX
    uint64_t m_pos = 0;                      // hasher thread: LUN bytes hashed
    std::string m_error;                     // hasher thread, read after join
    std::string m_digest;                    // hasher thread, read after join
    std::jthread m_thread;                   // told to stop by Finish: nothing more will come
};

} // namespace corvane
