// A two-argument method called directly through the vtable and late-bound
// through IDispatchImpl::Invoke by dispid; GetIDsOfNames over interfaces
// of 10 and 1000 members.  The goals: Invoke within 25 times the direct
// call (now: at most 8 times a real vtable call by instructions), and name
// lookup that does not grow with the member count.  The
// Invoke variations (an EXCEPINFO, a BSTR argument, converted and named
// arguments) watch the other paths.
//
// Latest round: the interface compiler writes a direct call for each member
// that needs no binding (Direct_<interface>_<n>, a DirectInvoker of
// hvtypeinfo.h).  IDispatchImpl::Invoke reads the entry of the dispid in
// the interface's table and jumps to the entry's invoker with its own
// arguments (no frame, no copies); the invoker checks the entry's dispid
// and flags, the counts and each argument's VARTYPE against constants,
// and calls the member with the arguments read where they are in rgvarg
// and its [retval] written into the result; any other call it hands to
// the binding path.  Instructions per loop iteration (callgrind as below;
// the base built from its own sources in a tree of its own, both measured
// in turn, two rounds each, the same in both):
//                       before              after
//   DirectCall          12.0                12.0
//   InvokeByDispid      106.2 (8.9x)        82.2 (6.9x; the goal 8x is 96)
//   InvokeWithExcepinfo 110.2               86.2
//   InvokeBstrArgument  110.3               89.3
//   InvokeCoerced       1457-1464           1452-1455 (binding path)
//   InvokeNamed         634.4               639.4 (binding path, one jump more)
// Where the 82 go: 18 the loop (Invoke's eight arguments and the call), 17
// IDispatchImpl::Invoke (9 finding the entry and the jump; 8 that load and
// store back its three stack arguments, which GCC does around a jump once
// the table is read with acquire order), 43 the invoker (its frame and
// the stack arguments 10, the entry's dispid and flags and the counts 10,
// rgvarg and the two VARTYPEs 7, the result and EXCEPINFO tests 4, the
// result's tag and value, the arguments and the call 7, the status and
// return 5), 4 the member.
//
// Figures, RelWithDebInfo, median of 5 repetitions, pinned to one core of
// the shared 15-core machine (load average 3.3-6.4 from uptime; other
// builds ran, so single runs vary up to 2x):
//                       previous Invoke          now
//   DirectCall               0.35 ns             0.35 ns
//   InvokeByDispid           16.2 ns (~47x)      7.4 ns (~21x)
//   InvokeWithExcepinfo      16.7 ns             7.7-9.0 ns
//   InvokeBstrArgument       16.0 ns             7.8-8.2 ns
//   InvokeCoerced            ~80 ns              ~80 ns (binding path)
//   InvokeNamed              ~39 ns              ~38 ns (binding path)
//   NameLookup10/1000        ~37 ns each         ~37 ns each (best runs)
// Instructions per loop iteration (callgrind: the benchmark function's
// inclusive count over the member's calls; the loop's own 11 included),
// against DirectCall's real vtable call (12; the target is built without
// speculative devirtualization, which before inlined Invoke into the loop
// and so understated it):
//                       before                  now
//   InvokeByDispid      141.2 (11.8x)           112.2 (9.4x)
//   InvokeWithExcepinfo 145.7                   116.4
//   InvokeBstrArgument  146.6                   116.3
//   InvokeCoerced       1494                    1453 (binding path)
//   InvokeNamed         640                     631 (binding path)
// What changed: IDispatchImpl::Invoke finds the member in a table of direct
// calls indexed by the dispid's low bits and checks the arguments inline
// (no call into the library, no nine-argument call), then calls one small
// invoker per argument count, which copies the arguments and calls the
// thunk; a call it does not take goes straight to the binding path.
// Where the 112 go: 59 in IDispatchImpl::Invoke (finding the entry and
// testing the flags 20, the counts and the two arguments' types 20, its
// frame and the call 19), 31 in the invoker (copying 4, the EXCEPINFO and
// result tests, the result's tag, its frame), 9 thunk and member, 11 the
// loop, 2 the call to Invoke.  The goal of 8x (96) needs the invoker's
// work folded into Invoke without the frame both carry now.
// Next round: the invoker's work folded into IDispatchImpl::Invoke.  Each
// argument is copied into the thunk's frame as its type is checked (one
// switch on the count instead of the check's and the invoker's), the
// [retval]'s slot and the thunk's call made in Invoke's own frame; a call
// with no result for a [retval] still goes to the library's invoker.
// Instructions per loop iteration (callgrind as above, both builds
// measured in turn), before -> after: InvokeByDispid 112.2 -> 106.2 (9.4x
// -> 8.9x of DirectCall's 12), InvokeWithExcepinfo 116.2 -> 110.2,
// InvokeBstrArgument 116.3 -> 110.8, the binding path InvokeCoerced
// 1456 -> 1458 and InvokeNamed 630 -> 636 (its call now in a frame the
// direct call's copies need).  Times (pinned, median of 5, three rounds in
// turn, load 11-13 with builds running) 12.3-15.6 -> 12.4-13.8 ns for
// InvokeByDispid: too noisy to tell.  Not met (8x is 96): of the 106, 11
// the loop and 2 its call, 9 thunk and member, and Invoke's 84, roughly: 15 its
// prologue (three saved registers, the 216-byte frame, the two stack
// arguments loaded, four moves that keep InvokeBound's arguments for the
// rare path), 11 finding the entry and its flags, 17 the DISPPARAMS
// checks and the count's jump, 5 for each argument's check and copy, 17
// the [retval]'s tag, slot and the EXCEPINFO and result tests, 4 the call
// and its status, 6 the epilogue.  Tried and left out: the invoker given
// Invoke's own arguments and reached by a jump (no frame in Invoke): the
// compiler loads and stores back the three stack arguments around every
// such jump and saves four registers for it, 121 in all; the last ten
// need the thunk to read rgvarg in place (a second thunk per member from
// idlc, the arguments in reverse and the [retval] by pointer), so that
// nothing is copied and no frame holds them.
// The earlier rounds' figures, instructions per Invoke (callgrind, the
// thunk's and the member's 9 included): InvokeByDispid 209 -> 118, with
// EXCEPINFO 215 -> 123, BSTR 198 -> 124, converted 1452 -> 1466, named
// 664 -> 617.  Where the 118 go:
// 22 prologue and epilogue (six saved registers, three arguments on the
// stack), 12 entry checks, 15 runtime load and dispid probe, 7 choosing
// the member, 27 checking and copying the two arguments, 27 result setup,
// thunk call and status, 9 thunk and member.
#include <benchmark/benchmark.h>

#include "atlcom.h"
#include "dispatch_bench.h"
#include "oleauto.h"

namespace {

class CBench : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IDispatchImpl<IBench> {
 public:
  BEGIN_COM_MAP(CBench)
    COM_INTERFACE_ENTRY(IBench)
    COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    *sum = a + b;
    return S_OK;
  }
  HRESULT Length(BSTR text, LONG* length) override {
    *length = static_cast<LONG>(SysStringLen(text));
    return S_OK;
  }
};

IBench* MakeBench() {
  CComObject<CBench>* p = nullptr;
  CComObject<CBench>::CreateInstance(&p);
  p->AddRef();
  return p;
}

void DirectCall(benchmark::State& state) {
  IBench* p = MakeBench();
  LONG a = 1, sum = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    p->Add(a, 2, &sum);
    benchmark::DoNotOptimize(sum);
  }
  p->Release();
}
BENCHMARK(DirectCall);


void InvokeByDispid(benchmark::State& state) {
  IBench* p = MakeBench();
  IDispatch* d = p;
  VARIANT args[2];
  args[0].vt = args[1].vt = VT_I4;
  args[0].lVal = 2;
  args[1].lVal = 1;
  DISPPARAMS dp{args, nullptr, 2, 0};
  VARIANT result;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d);
    d->Invoke(1, IID_NULL, 0x409, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(result.lVal);
  }
  p->Release();
}
BENCHMARK(InvokeByDispid);

// The other ways of making a call, so that they can be watched too: the
// same call with an EXCEPINFO, a BSTR argument, arguments that need
// conversion, and a named argument (the last two take the binding path).
enum class Variation { kExcepinfo, kBstr, kCoerced, kNamed };

void InvokeVariation(benchmark::State& state, Variation how) {
  IBench* p = MakeBench();
  IDispatch* d = p;
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  DISPID named[] = {1};
  DISPPARAMS dp{args, nullptr, 2, 0};
  DISPID id = 1;
  switch (how) {
    case Variation::kExcepinfo:
    case Variation::kNamed:
      args[0].vt = args[1].vt = VT_I4;
      args[0].lVal = 2;
      args[1].lVal = 1;
      if (how == Variation::kNamed) {
        dp.rgdispidNamedArgs = named;
        dp.cNamedArgs = 1;
      }
      break;
    case Variation::kBstr:
      id = 2;
      args[0].vt = VT_BSTR;
      args[0].bstrVal = SysAllocString(L"twelve chars");
      dp.cArgs = 1;
      break;
    case Variation::kCoerced:
      args[0].vt = args[1].vt = VT_R8;
      args[0].dblVal = 2;
      args[1].dblVal = 1;
      break;
  }
  EXCEPINFO ei;
  EXCEPINFO* excep = how == Variation::kExcepinfo ? &ei : nullptr;
  VARIANT result;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d);
    d->Invoke(id, IID_NULL, 0x409, DISPATCH_METHOD, &dp, &result, excep, nullptr);
    benchmark::DoNotOptimize(result.lVal);
  }
  VariantClear(&args[0]);
  p->Release();
}
void InvokeWithExcepinfo(benchmark::State& state) { InvokeVariation(state, Variation::kExcepinfo); }
void InvokeBstrArgument(benchmark::State& state) { InvokeVariation(state, Variation::kBstr); }
void InvokeCoerced(benchmark::State& state) { InvokeVariation(state, Variation::kCoerced); }
void InvokeNamed(benchmark::State& state) { InvokeVariation(state, Variation::kNamed); }
BENCHMARK(InvokeWithExcepinfo);
BENCHMARK(InvokeBstrArgument);
BENCHMARK(InvokeCoerced);
BENCHMARK(InvokeNamed);

template <class Itf>
void NameLookup(benchmark::State& state, const wchar_t* name) {
  const hv::idl::InterfaceDesc& desc = hv::idl::Described<Itf>::desc;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  DISPID id = 0;
  hv::idl::GetIDsOfNames(desc, names, 1, &id);  // the lookup table is built once, outside the loop
  for (auto _ : state) {
    hv::idl::GetIDsOfNames(desc, names, 1, &id);
    benchmark::DoNotOptimize(id);
  }
}
void NameLookup10(benchmark::State& state) { NameLookup<IWide10>(state, L"member10"); }
void NameLookup1000(benchmark::State& state) { NameLookup<IWide1000>(state, L"member10"); }
BENCHMARK(NameLookup10);
BENCHMARK(NameLookup1000);

}  // namespace

BENCHMARK_MAIN();
