// Cost of parsing a request body, of the lookups a handler makes on it, and of
// building and encoding a reply.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"

namespace {

using namespace qm;

// One member of each kind the getters read: string, integer, boolean, array, object and a number
// with a fraction. BM_Lookups and BM_GetObject ask for members by these names, so the two must
// change together.
const char kBody[] = R"({"name": "x", "age": 27, "test": true, "tab": [1, 2, 3], )"
                     R"("obj": {"name": "y", "age": 5}, "nb": 27.8 })";

// A body of n flat members, as the encoder writes them.
std::string wide_body(int64_t n) {
  json_encoder e;
  for (int64_t i = 0; i < n; ++i) {
    const std::string key = "member" + std::to_string(i);
    // Integers and strings alternate: n = 4 gives member0: 0, member1: "value", member2: 2,
    // member3: "value".
    if (i % 2 == 0) {
      add_integer(&e, key.c_str(), static_cast<int32_t>(i));
    } else {
      add_string(&e, key.c_str(), "value");
    }
  }
  return json_encode(&e);
}

void BM_ParseBody(benchmark::State& state) {
  json_parser record;
  for (auto _ : state) {
    benchmark::DoNotOptimize(json_parse(&record, kBody));
    // The clean-up sits inside the timed loop, so its cost is part of the figure for a parse.
    clean_json_parser(&record);
  }
  // The size less one leaves out the terminating NUL, which is not part of the JSON text.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof kBody - 1));
}
BENCHMARK(BM_ParseBody);

void BM_ParseWide(benchmark::State& state) {
  const std::string text = wide_body(state.range(0));
  json_parser record;
  for (auto _ : state) {
    benchmark::DoNotOptimize(json_parse(&record, text.c_str()));
    clean_json_parser(&record);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
// With the library's default multiplier of 8 this runs at 8, 64, 512 and 1024 members.
BENCHMARK(BM_ParseWide)->Range(8, 1024);

void BM_Lookups(benchmark::State& state) {
  json_parser record;
  // Parsed once, outside the timed loop; the time reported is that of the five lookups together.
  json_parse(&record, kBody);
  for (auto _ : state) {
    benchmark::DoNotOptimize(get_value(&record, "name"));
    benchmark::DoNotOptimize(get_integer(&record, "age"));
    benchmark::DoNotOptimize(get_number(&record, "nb"));
    benchmark::DoNotOptimize(get_boolean(&record, "test"));
    benchmark::DoNotOptimize(get_array(&record, "tab"));
  }
  clean_json_parser(&record);
}
BENCHMARK(BM_Lookups);

// Keys written with escapes, each looked up by what it reads as; the last
// lookup passes over a key its name runs past.
const char kEscapedBody[] = R"({"caf\u00e9": 1, "say \"hi\"": "x", "a\/b": true, )"
                            R"("tab\tkey": 2.5, "caf\u00e9s": [1], "name": "y"})";

void BM_LookupsEscapedKeys(benchmark::State& state) {
  json_parser record;
  json_parse(&record, kEscapedBody);
  const int32_t indexes[] = {search_index(&record, "caf\xc3\xa9"),
                             search_index(&record, "tab\tkey"),
                             search_index(&record, "caf\xc3\xa9s")};
  // The expected values are positions in the text, counted from 0. A failed lookup could be
  // quicker than a real one, so the run is given up rather than timed.
  if (indexes[0] != 0 || indexes[1] != 3 || indexes[2] != 4) state.SkipWithError("a key not found");
  for (auto _ : state) {
    benchmark::DoNotOptimize(get_integer(&record, "caf\xc3\xa9"));
    benchmark::DoNotOptimize(get_value(&record, "say \"hi\""));
    benchmark::DoNotOptimize(get_boolean(&record, "a/b"));
    benchmark::DoNotOptimize(get_number(&record, "tab\tkey"));
    benchmark::DoNotOptimize(get_array(&record, "caf\xc3\xa9s"));
  }
  clean_json_parser(&record);
}
BENCHMARK(BM_LookupsEscapedKeys);

void BM_LookupLastOfWide(benchmark::State& state) {
  const std::string text = wide_body(state.range(0));
  json_parser record;
  json_parse(&record, text.c_str());
  // The member wide_body wrote last: "member7" for a body of 8.
  const std::string last = "member" + std::to_string(state.range(0) - 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(search_index(&record, last.c_str()));
  clean_json_parser(&record);
}
BENCHMARK(BM_LookupLastOfWide)->Range(8, 1024);

void BM_GetObject(benchmark::State& state) {
  json_parser record;
  json_parse(&record, kBody);
  for (auto _ : state) {
    // The nested record is owned here and destroyed at the end of each iteration, so its release
    // is timed too.
    std::unique_ptr<json_parser> nested = get_object(&record, "obj");
    benchmark::DoNotOptimize(nested.get());
  }
  clean_json_parser(&record);
}
BENCHMARK(BM_GetObject);

void BM_EncodeReply(benchmark::State& state) {
  for (auto _ : state) {
    // A new encoder each time, so members do not pile up from one iteration to the next; building
    // it is timed with the encoding.
    json_encoder e;
    add_integer(&e, "code", 200);
    add_string(&e, "etat", "ok");
    add_number(&e, "nb", 25.698, 2);
    add_boolean(&e, "test", 1);
    add_array(&e, "tab", "[1, 2, 3]");
    json_encoder nested;
    add_string(&nested, "name", "y");
    add_object(&e, "obj", nested);
    benchmark::DoNotOptimize(json_encode(&e));
  }
}
BENCHMARK(BM_EncodeReply);

void BM_EncodeWide(benchmark::State& state) {
  json_encoder e;
  // Filled outside the timed loop, so only the encoding is measured. One name serves for all
  // members, which keeps the key length the same at every size.
  for (int64_t i = 0; i < state.range(0); ++i)
    add_integer(&e, "member", static_cast<int32_t>(i));
  for (auto _ : state)
    benchmark::DoNotOptimize(json_encode(&e));
}
BENCHMARK(BM_EncodeWide)->Range(8, 1024);

}  // namespace
