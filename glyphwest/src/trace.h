// The program's trace hook: each operation hands it its log name on entry
// and on exit.  The hook writes nothing; it marks where tracing would go.
#pragma once

namespace glyphwest {

inline void Trace(const char* /*name*/, bool /*entering*/) {}

class TraceScope {
 public:
  explicit TraceScope(const char* name) : name_(name) { Trace(name_, true); }
  ~TraceScope() { Trace(name_, false); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  const char* name_;
};

}  // namespace glyphwest
