/*
 * Computes the digest of a LUN on a hasher thread that moves one position, m_pos, through the LUN
 * in order. The writer posts stripes through Offer into an eight-entry ring indexed by offer
 * number. The hasher hashes them straight from the writer's buffers and counts each taken offer in
 * m_offersDone, so the writer can reuse those buffers. Bytes that no offer covers are read back
 * from the target with pread, up to the bound that Written raises. Every change bumps m_events,
 * which the hasher sleeps on; Start must come before Offer, and Finish joins the thread before the
 * error or digest is read.
 */
#include "export/StripeHash.h"
#include "disk/Error.h"

#include "export/Flag.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace corvane {

namespace {

EVP_MD_CTX* Md(void* p)
{
    return static_cast<EVP_MD_CTX*>(p);
}

// What a read-back takes at a time: large enough to cost one call per
// megabyte, small enough not to count in the export's memory.
constexpr uint64_t kReadBack = 1 << 20;

} // namespace

bool KnownHash(const std::string& name)
{
    return name == "sha256" || name == "md5" || name == "sha1";
}

StripeHasher::StripeHasher(std::string algorithm, int readFd, uint64_t start, uint64_t lunBytes, uint64_t onTarget)
    : m_algorithm(std::move(algorithm)), m_fd(readFd), m_start(start), m_end(lunBytes), m_ready(onTarget)
{}

StripeHasher::~StripeHasher()
{
    // The thread is joined before the context is freed, because Loop may still be hashing into
    // m_md.
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_thread.join();
    }
    EVP_MD_CTX_free(Md(m_md));
}

bool StripeHasher::Start(std::string& error)
{
    // Only the three names KnownHash accepts are looked up in OpenSSL, so any other digest OpenSSL
    // offers is refused.
    const EVP_MD* md = KnownHash(m_algorithm) ? EVP_get_digestbyname(m_algorithm.c_str()) : nullptr;
    if (!md) {
        error = "unknown hash " + m_algorithm + " (sha256, md5 or sha1)";
        return false;
    }
    m_md = EVP_MD_CTX_new();
    if (!m_md || EVP_DigestInit_ex(Md(m_md), md, nullptr) != 1) {
        error = "cannot set up the " + m_algorithm + " digest";
        return false;
    }
    try {
        // The thread starts last, once m_md is set up, since Loop hashes into it from its first
        // pass; std::jthread throws std::system_error when no thread can be created.
        m_thread = std::jthread([this](std::stop_token finish) { Loop(finish); });
    } catch (const std::system_error& e) {
        error = std::string("cannot start the hashing thread: ") + e.what();
        return false;
    }
    return true;
}

uint64_t StripeHasher::Offer(uint64_t stripe, const std::array<const uint8_t*, kChunksPerRun>& chunks)
{
    // The entry about to be filled must be one the hasher is done with.
    if (m_offers >= kOfferQueue)
        AwaitCount(m_offersDone, m_offers - kOfferQueue + 1);
    // Offer n goes to index (n - 1) % kOfferQueue: with 8 offers posted, offer 9 reuses index 0,
    // and the wait above is for offer 1 (8 - 8 + 1) to be done.
    m_queue[m_offers % kOfferQueue] = {stripe, chunks};
    ++m_offers;
    // Published only after the entry is filled, and the hasher reads only entries below this
    // count.
    m_offersPosted.store(m_offers, std::memory_order_release);
    CountUp(m_events);
    return m_offers;
}

void StripeHasher::AwaitOffer(uint64_t n)
{
    AwaitCount(m_offersDone, n);
}

void StripeHasher::Written(uint64_t lunEnd)
{
    m_ready.store(lunEnd, std::memory_order_release);
    CountUp(m_events);
}

void StripeHasher::Fail(std::string why)
{
    if (m_error.empty())
        m_error = std::move(why);
}

void StripeHasher::TakeOffer(const Offered& offer)
{
    if (!m_error.empty()) {
        // Nothing more is hashed, but the writer gets its buffers back.
    } else if (format::StripeStart(offer.stripe) == m_pos && m_pos + kRunSize <= m_end) {
        for (const uint8_t* c : offer.chunks)
            EVP_DigestUpdate(Md(m_md), c, kChunkSize);
        m_pos += kRunSize;
    } else {
        // Out of order, or a gap before it that nothing will fill.
        Fail("stripe " + std::to_string(offer.stripe) + " came out of order (" + std::to_string(m_pos) +
             " bytes hashed)");
    }
    // Counted on every path, failed or not, so a writer waiting in Offer or AwaitOffer is never
    // left waiting.
    CountUp(m_offersDone);
}

void StripeHasher::ReadBack(std::vector<uint8_t>& buffer, uint64_t ready)
{
    if (m_fd < 0) {
        Fail("the target cannot be read back");
        return;
    }
    if (buffer.empty())
        buffer.resize(kReadBack);
    // At most 1 MiB and never past ready: with m_pos = 0 and ready = 300000, one pread of 300000
    // bytes.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBack, ready - m_pos));
    const ssize_t n = ::pread(m_fd, buffer.data(), want, static_cast<off_t>(m_start + m_pos));
    // Retried on the loop's next pass, which first takes any offer that arrived meanwhile.
    if (n < 0 && errno == EINTR)
        return;
    // A short read hashes what came; zero bytes before ready means the target ends short of what
    // Written reported.
    if (n <= 0) {
        Fail("cannot read the target back at " + std::to_string(m_start + m_pos) + ": " +
             (n == 0 ? std::string("it ends there") : std::string(corvane::ErrnoText(errno))));
        return;
    }
    EVP_DigestUpdate(Md(m_md), buffer.data(), static_cast<size_t>(n));
    m_pos += static_cast<uint64_t>(n);
}

void StripeHasher::Digest()
{
    // A gap that neither offers nor read-backs filled shows up here as fewer bytes than the LUN
    // holds.
    if (m_pos != m_end) {
        Fail("the export ended after " + std::to_string(m_pos) + " of " + std::to_string(m_end) + " bytes");
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(Md(m_md), digest, &len) != 1) {
        Fail("the " + m_algorithm + " digest failed");
        return;
    }
    char two[3];
    // Two lowercase hex digits per byte: a 32-byte sha256 digest gives 64 characters.
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        m_digest += two;
    }
}

void StripeHasher::Loop(const std::stop_token& finish)
{
    // The stop request bumps m_events so a hasher asleep in AwaitCount wakes to see it.
    const std::stop_callback wake(finish, [this] { CountUp(m_events); });
    std::vector<uint8_t> buffer;
    for (;;) {
        // Read before the state is checked, so news arriving between the check and the wait makes
        // AwaitCount(seen + 1) return at once instead of being missed.
        const uint64_t seen = m_events.load(std::memory_order_acquire);
        const uint64_t done = m_offersDone.load(std::memory_order_relaxed); // only this thread adds
        const bool pending = done < m_offersPosted.load(std::memory_order_acquire);
        const Offered* offer = pending ? &m_queue[done % kOfferQueue] : nullptr;
        // Clamped to m_end because Written reports the end of the last stripe, which can lie past
        // the LUN.
        const uint64_t ready = std::min(m_ready.load(std::memory_order_acquire), m_end);
        // An offered stripe waits only while the bytes before it are still
        // to be read back.
        if (offer && (!m_error.empty() || format::StripeStart(offer->stripe) <= m_pos || ready <= m_pos))
            TakeOffer(*offer);
        else if (m_error.empty() && m_pos < ready)
            ReadBack(buffer, ready);
        else if (!offer && finish.stop_requested())
            break;
        else
            AwaitCount(m_events, seen + 1);
    }
    // Only a clean run is finalized; after a failure m_error keeps the first reason, since Fail
    // never overwrites it.
    if (m_error.empty())
        Digest();
}

std::string StripeHasher::Finish(std::string& error)
{
    // Stopping tells Loop that nothing more will come; it leaves only once no posted offer is
    // pending.
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_thread.join();
    } else if (m_error.empty()) {
        m_error = "the hashing thread did not run";
    }
    error = m_error;
    return m_error.empty() ? m_digest : std::string();
}

} // namespace corvane
