// The JSON dialect against two libraries a C++ developer would pick, on the
// request bodies of tests/json_bodies.hpp: parse + the first lookup (the
// member "key"), parse + a lookup of every member by name (in text order
// and shuffled), and encoding a 5-member reply. "before" is the frozen
// reference copy of the parser and encoder, measured in the same run.
//
// RapidJSON parses in situ into a document whose pooled allocators (values
// and parse stack) start again on buffers of their own each time, so it
// allocates nothing, on a fresh copy of the body, as in-situ parsing
// destroys its input; its Writer writes into a
// reused buffer. simdjson's on-demand parser is reused on a padded copy made
// once. The qm record and reply buffer are reused as a client thread reuses
// them. allocs/iter counts operator new calls.
//
// Run pinned to one core: taskset -c 2 ./json_compare_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "tests/json_bodies.hpp"
#include "tests/json_reference.hpp"

namespace {

std::atomic<int64_t> allocations{0};

}  // namespace

// Replacements that count and hand over to malloc and free; the compiler,
// seeing both inlined, takes the pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

using namespace qm;

// Counts the allocations of the timed loop, per iteration.
class allocation_count {
 public:
  explicit allocation_count(benchmark::State& state) : state_(state), start_(allocations.load()) {}
  ~allocation_count() {
    state_.counters["allocs/iter"] = benchmark::Counter(
        static_cast<double>(allocations.load() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  int64_t start_;
};

std::string body_of(const benchmark::State& state) {
  return std::string(test::BODIES[state.range(0)]);
}

void set_bytes(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_ParseAndLookup_qm(benchmark::State& state) {
  const std::string body = body_of(state);
  json_parser record;
  allocation_count count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(json_parse(&record, body.c_str()));
    benchmark::DoNotOptimize(get_value(&record, "key"));
  }
  set_bytes(state, body.size());
}

void BM_ParseAndLookup_qm_before(benchmark::State& state) {
  const std::string body = body_of(state);
  json_parser record;
  allocation_count count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reference::json_parse(&record, body.c_str()));
    benchmark::DoNotOptimize(reference::get_value(&record, "key"));
  }
  set_bytes(state, body.size());
}

void BM_ParseAndLookup_rapidjson(benchmark::State& state) {
  using pool = rapidjson::MemoryPoolAllocator<>;
  using document = rapidjson::GenericDocument<rapidjson::UTF8<>, pool, pool>;
  const std::string body = body_of(state);
  std::vector<char> value_buffer(64 * 1024);
  std::vector<char> stack_buffer(16 * 1024);
  std::vector<char> text(body.size() + 1);
  pool values(value_buffer.data(), value_buffer.size());
  pool stack(stack_buffer.data(), stack_buffer.size());
  allocation_count count(state);
  for (auto _ : state) {
    // Both pools start again on their buffers: nothing is allocated.
    values.Clear();
    stack.Clear();
    document doc(&values, 1024, &stack);
    std::memcpy(text.data(), body.c_str(), body.size() + 1);
    doc.ParseInsitu(text.data());
    const auto key = doc.FindMember("key");
    benchmark::DoNotOptimize(key != doc.MemberEnd() ? key->value.GetString() : nullptr);
  }
  set_bytes(state, body.size());
}

void BM_ParseAndLookup_simdjson(benchmark::State& state) {
  const std::string body = body_of(state);
  const simdjson::padded_string padded(body);
  simdjson::ondemand::parser parser;
  allocation_count count(state);
  for (auto _ : state) {
    simdjson::ondemand::document doc = parser.iterate(padded);
    std::string_view key;
    if (doc["key"].get_string().get(key) == simdjson::SUCCESS) benchmark::DoNotOptimize(key.data());
  }
  set_bytes(state, body.size());
}

BENCHMARK(BM_ParseAndLookup_qm)->DenseRange(0, 3);
BENCHMARK(BM_ParseAndLookup_qm_before)->DenseRange(0, 3);
BENCHMARK(BM_ParseAndLookup_rapidjson)->DenseRange(0, 3);
BENCHMARK(BM_ParseAndLookup_simdjson)->DenseRange(0, 3);

// Parse and look up every member by name, as a handler reading a whole body
// does: in text order (range(1) 0) and in a shuffled order (1), the value
// read as each library gives it without a copy (qm: its stored text in
// place; RapidJSON: its string or number; simdjson on-demand: its string,
// number or boolean, and where an array, object or null starts), and qm
// also with get_value's copy.
std::vector<std::string> names_of(const benchmark::State& state) {
  const std::string body = body_of(state);
  std::vector<std::string> names;
  rapidjson::Document doc;
  doc.Parse(body.c_str());
  for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m)
    names.emplace_back(m->name.GetString(), m->name.GetStringLength());
  if (state.range(1) == 1) {
    // A fixed shuffle, the same for every library.
    uint32_t seed = 12345;
    for (size_t i = names.size(); i > 1; --i) {
      seed = seed * 1103515245U + 12345U;
      std::swap(names[i - 1], names[(seed >> 8) % i]);
    }
  }
  return names;
}

// The value in place, as the other two give theirs: the member get_pos
// finds, its stored text where the record holds it.
void BM_EveryMember_qm(benchmark::State& state) {
  const std::string body = body_of(state);
  const std::vector<std::string> names = names_of(state);
  json_parser record;
  allocation_count count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(json_parse(&record, body.c_str()));
    for (const std::string& name : names) {
      const int32_t i = get_pos(&record, name.c_str());
      if (i < 0) continue;
      benchmark::DoNotOptimize(std::string_view(record.value_starts[i], record.value_lengths[i]));
    }
  }
  set_bytes(state, body.size());
}

// The value as a copy, as get_value gives it (strings with their escapes read).
void BM_EveryMember_qm_get_value(benchmark::State& state) {
  const std::string body = body_of(state);
  const std::vector<std::string> names = names_of(state);
  json_parser record;
  allocation_count count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(json_parse(&record, body.c_str()));
    for (const std::string& name : names)
      benchmark::DoNotOptimize(get_value(&record, name.c_str()));
  }
  set_bytes(state, body.size());
}

void BM_EveryMember_rapidjson(benchmark::State& state) {
  using pool = rapidjson::MemoryPoolAllocator<>;
  using document = rapidjson::GenericDocument<rapidjson::UTF8<>, pool, pool>;
  const std::string body = body_of(state);
  const std::vector<std::string> names = names_of(state);
  std::vector<char> value_buffer(64 * 1024);
  std::vector<char> stack_buffer(16 * 1024);
  std::vector<char> text(body.size() + 1);
  pool values(value_buffer.data(), value_buffer.size());
  pool stack(stack_buffer.data(), stack_buffer.size());
  allocation_count count(state);
  for (auto _ : state) {
    values.Clear();
    stack.Clear();
    document doc(&values, 1024, &stack);
    std::memcpy(text.data(), body.c_str(), body.size() + 1);
    doc.ParseInsitu(text.data());
    for (const std::string& name : names) {
      const rapidjson::Value key(rapidjson::StringRef(name.data(), name.size()));
      const auto m = doc.FindMember(key);
      if (m == doc.MemberEnd()) continue;
      if (m->value.IsString()) {
        benchmark::DoNotOptimize(m->value.GetString());
      } else if (m->value.IsNumber()) {
        benchmark::DoNotOptimize(m->value.GetDouble());
      } else {
        benchmark::DoNotOptimize(&m->value);
      }
    }
  }
  set_bytes(state, body.size());
}

void BM_EveryMember_simdjson(benchmark::State& state) {
  const std::string body = body_of(state);
  const std::vector<std::string> names = names_of(state);
  const simdjson::padded_string padded(body);
  simdjson::ondemand::parser parser;
  allocation_count count(state);
  for (auto _ : state) {
    simdjson::ondemand::document doc = parser.iterate(padded);
    simdjson::ondemand::object object;
    if (doc.get_object().get(object) != simdjson::SUCCESS) continue;
    for (const std::string& name : names) {
      simdjson::ondemand::value value;
      if (object.find_field_unordered(name).get(value) != simdjson::SUCCESS) continue;
      simdjson::ondemand::json_type type;
      if (value.type().get(type) != simdjson::SUCCESS) continue;
      std::string_view text;
      double number = 0;
      bool flag = false;
      switch (type) {
        case simdjson::ondemand::json_type::string:
          if (value.get_string().get(text) == simdjson::SUCCESS) benchmark::DoNotOptimize(text);
          break;
        case simdjson::ondemand::json_type::number:
          if (value.get_double().get(number) == simdjson::SUCCESS) benchmark::DoNotOptimize(number);
          break;
        case simdjson::ondemand::json_type::boolean:
          if (value.get_bool().get(flag) == simdjson::SUCCESS) benchmark::DoNotOptimize(flag);
          break;
        default:
          // Arrays, objects and null: where they start; passed over by the next lookup.
          benchmark::DoNotOptimize(value.raw_json_token());
      }
    }
  }
  set_bytes(state, body.size());
}

BENCHMARK(BM_EveryMember_qm)->ArgsProduct({{0, 1, 2, 3}, {0, 1}});
BENCHMARK(BM_EveryMember_qm_get_value)->ArgsProduct({{0, 1, 2, 3}, {0, 1}});
BENCHMARK(BM_EveryMember_rapidjson)->ArgsProduct({{0, 1, 2, 3}, {0, 1}});
BENCHMARK(BM_EveryMember_simdjson)->ArgsProduct({{0, 1, 2, 3}, {0, 1}});

// {"code": 200, "etat": "ok", "player": "alice", "score": 1234, "ready": true}
void BM_EncodeReply_qm(benchmark::State& state) {
  std::string reply;
  allocation_count count(state);
  for (auto _ : state) {
    json_encoder e;
    add_integer(&e, "code", 200);
    add_string(&e, "etat", "ok");
    add_string(&e, "player", "alice");
    add_integer(&e, "score", 1234);
    add_boolean(&e, "ready", 1);
    json_encode_to(&e, &reply);
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_EncodeReply_qm);

void BM_EncodeReply_qm_before(benchmark::State& state) {
  allocation_count count(state);
  for (auto _ : state) {
    json_encoder e;
    reference::add_integer(&e, "code", 200);
    reference::add_string(&e, "etat", "ok");
    reference::add_string(&e, "player", "alice");
    reference::add_integer(&e, "score", 1234);
    reference::add_boolean(&e, "ready", 1);
    benchmark::DoNotOptimize(reference::json_encode(&e));
    reference::clean_json_encoder(&e);
  }
}
BENCHMARK(BM_EncodeReply_qm_before);

void BM_EncodeReply_rapidjson(benchmark::State& state) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  allocation_count count(state);
  for (auto _ : state) {
    buffer.Clear();
    writer.Reset(buffer);
    writer.StartObject();
    writer.Key("code");
    writer.Int(200);
    writer.Key("etat");
    writer.String("ok");
    writer.Key("player");
    writer.String("alice");
    writer.Key("score");
    writer.Int(1234);
    writer.Key("ready");
    writer.Bool(true);
    writer.EndObject();
    benchmark::DoNotOptimize(buffer.GetString());
  }
}
BENCHMARK(BM_EncodeReply_rapidjson);

}  // namespace
