// Sha256 over OpenSSL's low-level SHA256_CTX. EVP does not expose the
// intermediate state, so the context is kept here and its fields are
// translated to and from the 108-byte serialised form.
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/sha.h>

#include "base/strings.h"
#include "hashing/hasher.h"

namespace kms::hashing {
namespace {

// The header declares ctx_ as 112 raw bytes aligned to 8, so it needs no OpenSSL include; these
// checks stop the build if the library's struct outgrows that storage, which C() reinterprets in
// place.
static_assert(sizeof(SHA256_CTX) <= 112, "SHA256_CTX does not fit its storage");
static_assert(alignof(SHA256_CTX) <= 8);

constexpr char kMagic[4] = {'s', 'h', 'a', 0x03};

SHA256_CTX* C(std::array<unsigned char, 112>& b) { return reinterpret_cast<SHA256_CTX*>(b.data()); }
const SHA256_CTX* C(const std::array<unsigned char, 112>& b) { return reinterpret_cast<const SHA256_CTX*>(b.data()); }

void PutBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
// Bytes go through unsigned char because plain char may be signed: 0x80 would otherwise widen to
// 0xffffff80 and spill ones into the higher bytes.
uint32_t GetBE32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace

Sha256::Sha256() { Reset(); }
Sha256::Sha256(const Sha256& o) : ctx_(o.ctx_) {}
Sha256& Sha256::operator=(const Sha256& o) {
  ctx_ = o.ctx_;
  return *this;
}
Sha256::~Sha256() = default;

void Sha256::Reset() {
  ctx_.fill(0);
  SHA256_Init(C(ctx_));
}

void Sha256::Write(const void* data, size_t n) {
  if (n > 0) SHA256_Update(C(ctx_), data, n);
}

uint64_t Sha256::Len() const {
  const SHA256_CTX* c = C(ctx_);
  // Nl/Nh hold the length in bits.
  return ((uint64_t{c->Nh} << 32) | uint64_t{c->Nl}) >> 3;
}

std::array<uint8_t, 32> Sha256::Sum() const {
  // SHA256_Final pads and finishes the context it is given, so it runs on a copy and writing can
  // go on afterwards.
  SHA256_CTX copy = *C(ctx_);
  std::array<uint8_t, 32> out{};
  SHA256_Final(out.data(), &copy);
  return out;
}

std::string Sha256::SumHex() const {
  auto d = Sum();
  return HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

std::string Sha256::MarshalState() const {
  const SHA256_CTX* c = C(ctx_);
  std::string out(kStateSize, '\0');
  std::memcpy(out.data(), kMagic, 4);
  for (int i = 0; i < 8; ++i) PutBE32(out.data() + 4 + 4 * i, c->h[i]);
  // OpenSSL keeps the unprocessed bytes in `data` in input order; `num` counts them.
  const uint64_t len = Len();
  // For len 130, two blocks are already folded into h and pending is 2: bytes 36 and 37 are filled
  // and the other 62 keep the zeros from the string's construction.
  const size_t pending = static_cast<size_t>(len % 64);
  std::memcpy(out.data() + 36, c->data, pending);
  for (int i = 0; i < 8; ++i) out[100 + i] = static_cast<char>(len >> (56 - 8 * i));
  return out;
}

Status Sha256::UnmarshalState(std::string_view s) {
  if (s.size() != kStateSize || std::memcmp(s.data(), kMagic, 4) != 0)
    return Fail(Error("neplatný uložený stav SHA-256"));
  uint64_t len = 0;
  for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(s[100 + i]);
  if (len >> 61) return Fail(Error("neplatný uložený stav SHA-256"));  // bit count would overflow

  SHA256_CTX c;
  std::memset(&c, 0, sizeof c);
  SHA256_Init(&c);  // sets md_len
  for (int i = 0; i < 8; ++i) c.h[i] = GetBE32(s.data() + 4 + 4 * i);
  // The bit count is split into two 32-bit halves, the reverse of Len: 2^29 bytes are 2^32 bits,
  // giving Nl 0 and Nh 1.
  const uint64_t bits = len << 3;
  c.Nl = static_cast<SHA_LONG>(bits & 0xffffffffu);
  c.Nh = static_cast<SHA_LONG>(bits >> 32);
  // num must agree with len, since OpenSSL appends the next input at data[num]; it is below 64, so
  // the copy stays inside the block.
  c.num = static_cast<unsigned>(len % 64);
  std::memcpy(c.data, s.data() + 36, c.num);
  std::memcpy(ctx_.data(), &c, sizeof c);
  return OK();
}

}  // namespace kms::hashing

#pragma GCC diagnostic pop
