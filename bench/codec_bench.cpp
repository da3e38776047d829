// Frame codec cost against the cipher it sits beside: encode and decode one
// TypeData frame with an announcement's metadata, and AES-128-GCM over the
// same number of bytes on one core.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "protocol/codec.hpp"

using namespace lunvar::protocol;

namespace {

Meta Announcement() {
  Meta m;
  m.ChannelID = "9f3c2a7e-51b4-4d0e-a1f7-3c6b2d8e90aa";
  m.ServerID = "srv-17";
  m.RemoteIP = "203.0.113.54:61234";
  m.RemoteConfigList = {{20001, 8080, "127.0.0.1", "家里的 NAS", "tcp", "nas.example.net", ""}};
  return m;
}

Message DataFrame(size_t payload) {
  return Message{TypeData, Announcement(), Payload::Copy(std::string(payload, 'x'))};
}

void BM_Encode(benchmark::State& state) {
  Message m = DataFrame(state.range(0));
  for (auto _ : state) {
    auto frame = Encode(m);
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// What Read does once the body is in its buffer: header checks, metadata
// parse, payload as a view (no copy).
void BM_Decode(benchmark::State& state) {
  auto frame = *Encode(DataFrame(state.range(0)));
  const uint32_t length = uint32_t(frame.size() - 4);
  std::shared_ptr<uint8_t[]> body(new uint8_t[length]);
  std::memcpy(body.get(), frame.data() + 4, length);
  for (auto _ : state) {
    auto m = DecodeBody(body, length);
    benchmark::DoNotOptimize(m->Data.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same as a work connection reads it: the reader's metadata cache holds
// the bytes of the previous frame, which payload frames repeat.
void BM_DecodeRepeated(benchmark::State& state) {
  auto frame = *Encode(DataFrame(state.range(0)));
  const uint32_t length = uint32_t(frame.size() - 4);
  std::shared_ptr<uint8_t[]> body(new uint8_t[length]);
  std::memcpy(body.get(), frame.data() + 4, length);
  MetaCache cache;
  for (auto _ : state) {
    auto m = DecodeBody(body, length, &cache);
    benchmark::DoNotOptimize(m->Data.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The whole frame from a byte buffer, copying the body out of the input.
void BM_DecodeFrameCopying(benchmark::State& state) {
  auto frame = *Encode(DataFrame(state.range(0)));
  for (auto _ : state) {
    Decoded d = DecodeFrame(frame);
    benchmark::DoNotOptimize(d.message.Data.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Encoding the header in front of a payload already in place, with metadata
// encoded once per relay: what the relay's upload path does.
void BM_EncodeHeaderInPlace(benchmark::State& state) {
  const std::string meta = EncodeMeta(Announcement());
  std::vector<uint8_t> buf(HeaderSize + meta.size() + state.range(0));
  for (auto _ : state) {
    auto s = EncodeHeader(TypeData, meta.size(), state.range(0), buf.data());
    std::memcpy(buf.data() + HeaderSize, meta.data(), meta.size());
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_AES128GCM(benchmark::State& state) {
  std::vector<uint8_t> in(state.range(0), 'x'), out(state.range(0) + 16);
  uint8_t key[16] = {1}, iv[12] = {2}, tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_Encode)->Arg(1024)->Arg(65535);
BENCHMARK(BM_Decode)->Arg(1024)->Arg(65535);
BENCHMARK(BM_DecodeRepeated)->Arg(1024)->Arg(65535);
BENCHMARK(BM_DecodeFrameCopying)->Arg(1024)->Arg(65535);
BENCHMARK(BM_EncodeHeaderInPlace)->Arg(1024)->Arg(65535);
BENCHMARK(BM_AES128GCM)->Arg(1024)->Arg(65535);
BENCHMARK_MAIN();
