/*
 * Lets libtiff read and write through callbacks that work on a State, which holds either a block
 * of memory or a ByteSink, and the current position. Memory is handed over whole by MapProc; a
 * sink is reached through ReadProc and WriteProc. The callbacks turn a caught engine exception
 * into a stored code and an error return, so that it does not unwind through libtiff's C code. The
 * constructor and Close then report from that State.
 */
#include "tiff_io.h"

#include <cstring>

#include "engine_error.h"

namespace hv::raster {

namespace {

using State = TiffHandle::State;

int OnMessage(TIFF*, void* user, const char*, const char*, va_list) {
  static_cast<State*>(user)->failed = true;
  return 1;  // handled: nothing is printed
}
int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<State*>(h);
  if (n < 0) return -1;
  if (s->sink) {
    try {
      // SeekProc moves only pos, so the sink has to be positioned before each transfer.
      s->sink->Seek(s->pos);
      size_t got = s->sink->Read(buf, size_t(n));
      s->pos += got;
      return tmsize_t(got);
    } catch (const EngineError& e) {
      s->sinkFailure = e.code;
      return -1;
    }
  }
  // A seek may leave pos beyond the end; this test also keeps the subtraction below from wrapping.
  if (s->pos >= s->size) return 0;
  uint64_t got = std::min<uint64_t>(uint64_t(n), s->size - s->pos);
  std::memcpy(buf, s->data + s->pos, size_t(got));
  s->pos += got;
  return tmsize_t(got);
}

tmsize_t WriteProc(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<State*>(h);
  if (!s->sink || n < 0) return -1;
  try {
    s->sink->Seek(s->pos);
    s->sink->Write(buf, size_t(n));
    s->pos += uint64_t(n);
    return n;
  } catch (const EngineError& e) {
    s->sinkFailure = e.code;
  } catch (const std::bad_alloc&) {
    s->sinkFailure = kEngineNoMemory;
  }
  return -1;
}

toff_t SizeOf(State* s) {
  if (!s->sink) return s->size;
  try {
    return s->sink->Size();
  } catch (const EngineError& e) {
    s->sinkFailure = e.code;
    return 0;
  }
}

toff_t SeekProc(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<State*>(h);
  // The offset type is unsigned, so a backward seek arrives as a huge number and the cast to
  // int64_t makes it negative again: size 1000 with offset -8 from the end gives 992.
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(s->pos) : int64_t(SizeOf(s));
  int64_t target = base + int64_t(off);
  if (target < 0) return toff_t(-1);
  s->pos = uint64_t(target);
  return s->pos;
}

// The handle owns neither the memory nor the sink, so there is nothing to release; both must
// outlive it.
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return SizeOf(static_cast<State*>(h)); }

int MapProc(thandle_t h, void** base, toff_t* size) {
  auto* s = static_cast<State*>(h);
  // Answering 0 declines the mapping and makes libtiff use ReadProc.
  if (s->sink) return 0;
  *base = const_cast<uint8_t*>(s->data);
  *size = s->size;
  return 1;
}
void UnmapProc(thandle_t, void*, toff_t) {}

}  // namespace

TiffHandle::TiffHandle(const uint8_t* data, size_t size) : state_(std::make_unique<State>()) {
  state_->data = data;
  state_->size = size;
  Open("r");  // MapProc hands libtiff the bytes in place
  if (!tif_) Fail(kEngineCorrupt);
}

TiffHandle::TiffHandle(ByteSink& sink, const char* mode) : state_(std::make_unique<State>()) {
  state_->sink = &sink;
  Open(mode);
  if (!tif_) Fail(state_->sinkFailure ? state_->sinkFailure : kEngineCorrupt);
}

void TiffHandle::Open(const char* mode) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) Fail(kEngineNoMemory);
  TIFFOpenOptionsSetErrorHandlerExtR(opts, OnMessage, state_.get());
  TIFFOpenOptionsSetWarningHandlerExtR(opts, OnWarning, state_.get());
  uint64_t limit = hvraster_decode_limit();
  // Caps each single allocation libtiff makes, so a size claimed in a damaged file cannot ask for
  // more than the decode limit. The clamp keeps the value within the signed type.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(std::min<uint64_t>(limit, uint64_t(INT64_MAX))));
  tif_ = TIFFClientOpenExt("hvraster", mode, state_.get(), ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                           MapProc, UnmapProc, opts);
  TIFFOpenOptionsFree(opts);
}

bool TiffHandle::Close() {
  if (!tif_) return true;
  // TIFFFlush writes the directory; TIFFClose cannot report failure.
  bool ok = TIFFFlush(tif_) == 1 && !state_->failed && !state_->sinkFailure;
  TIFFClose(tif_);
  // Stops the destructor from closing a second time, and makes another Close answer true.
  tif_ = nullptr;
  return ok;
}

TiffHandle::~TiffHandle() {
  // Reached when Close was not called; failures go unreported here. The callbacks can still use
  // state_, as members are destroyed after this body.
  if (tif_) TIFFClose(tif_);
}

}  // namespace hv::raster
