// Cost of the number formatting behind every add_number, and of the handler
// lookup every request makes.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "util/arraylist.hpp"
#include "util/str.hpp"

namespace {

using namespace qm;

void BM_Ftoa(benchmark::State& state) {
  const int32_t decimals = static_cast<int32_t>(state.range(0));
  char buffer[24];
  float value = 25.698f;
  for (auto _ : state) {
    ftoa(value, buffer, decimals);
    benchmark::DoNotOptimize(buffer);
    value += 1.0f;
    if (value > 1e6f) value = 25.698f;
  }
}
BENCHMARK(BM_Ftoa)->Arg(0)->Arg(2)->Arg(9);

void BM_IntToStr(benchmark::State& state) {
  char buffer[16];
  int32_t value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(intToStr(value, buffer, 1));
    value = (value * 7 + 13) & 0x7fffffff;
  }
}
BENCHMARK(BM_IntToStr);

int32_t handler(int32_t client_id, json_parser*) {
  return client_id;
}

// Lookup of the last entry of a table of n resources, the walk's worst case.
void BM_ArraylistCall(benchmark::State& state) {
  arraylist table;
  std::vector<std::string> names;
  for (int64_t i = 0; i < state.range(0); ++i)
    names.push_back("resource/" + std::to_string(i));
  for (const std::string& name : names)
    arraylist_add(&table, name.c_str(), handler);
  const char* wanted = names.back().c_str();
  for (auto _ : state)
    benchmark::DoNotOptimize(arraylist_call(&table, wanted, 1, nullptr));
  arraylist_clean(&table);
}
BENCHMARK(BM_ArraylistCall)->Arg(1)->Arg(16)->Arg(256);

}  // namespace
