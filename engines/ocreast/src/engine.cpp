#include "engine.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ocreast/asian_engine.h"

// libtesseract's parallel loops run on OpenMP (libgomp).
extern "C" void omp_set_num_threads(int);

namespace hv::ocreast {
namespace {

// One engine per host process, and hosts run side by side: each
// recognises on its calling thread alone, instead of every host spreading
// over every core (and spinning there) at once.
void OneThread() { omp_set_num_threads(1); }

// Model names by language index.
const char* const kModels[kLanguageCount] = {"jpn", "chi_sim", "chi_tra", "kor"};

struct PixDeleter {
  void operator()(Pix* p) const {
    if (p) pixDestroy(&p);
  }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

struct Page {
  PixPtr image;     // as loaded
  PixPtr prepared;  // grey and upright, after Preprocess
};

// Tesseract reports on stderr and into its debug file unless told where:
// the engine prints nothing.
std::unique_ptr<tesseract::TessBaseAPI> OpenModel(const char* model) {
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  std::vector<std::string> names{"debug_file", "preserve_interword_spaces"};
  std::vector<std::string> values{"/dev/null", "1"};
  if (api->Init(nullptr, model, tesseract::OEM_DEFAULT, nullptr, 0, &names, &values, false) != 0) return nullptr;
  return api;
}

class Engine {
 public:
  static Engine& Get() {
    static Engine* engine = new Engine;  // lives until the process ends
    return *engine;
  }

  int32_t Start() {
    std::lock_guard<std::mutex> lock(mu_);
    started_ = true;
    return kOk;
  }
  int32_t Status() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_ ? kOk : kNotStarted;
  }
  int32_t SetImageSource(int32_t kind) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return kNotStarted;
    if (kind != 1) return kBadArgument;
    source_ = kind;
    return kOk;
  }
  int32_t SetImageFileName(const char* ansiPath) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return kNotStarted;
    if (source_ != 1) return kOutOfOrder;
    std::string native = NativePathOfAnsi(ansiPath);
    if (native.empty()) return kBadArgument;
    imagePath_ = native;
    return kOk;
  }
  int32_t LoadImage(int32_t* page) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return kNotStarted;
    if (!page) return kBadArgument;
    *page = 0;
    if (imagePath_.empty()) return kOutOfOrder;
    // The header first, so that a file's claimed size is checked before
    // its pixels are decoded.
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    if (pixReadHeader(imagePath_.c_str(), &format, &w, &h, &bps, &spp, &cmap) != 0) return kCannotOpen;
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || int64_t(w) * h > kMaxPixels) return kCannotOpen;
    PixPtr pix(pixRead(imagePath_.c_str()));
    if (!pix) return kCannotOpen;
    int32_t handle = ++lastPage_;
    if (handle <= 0) handle = lastPage_ = 1;  // after 2^31 pages
    pages_[handle].image = std::move(pix);
    *page = handle;
    return kOk;
  }
  int32_t SetLanguage(int32_t index) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return kNotStarted;
    if (index < 0 || index >= kLanguageCount) return kBadArgument;
    if (!models_[index]) {
      models_[index] = OpenModel(kModels[index]);
      if (!models_[index]) return kNoLanguageData;
    }
    language_ = index;
    return kOk;
  }
  int32_t SetOrientation(int32_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return kNotStarted;
    if (value < 0 || value > 4) return kBadArgument;
    orientation_ = value;
    return kOk;
  }
  int32_t Preprocess(int32_t handle) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return kNotStarted;
    Page* page = Find(handle);
    if (!page) return kBadPage;
    PixPtr grey(pixConvertTo8(page->image.get(), 0));
    if (!grey) return kFailed;
    int quarters = orientation_ == 0 ? DetectQuarters(grey.get()) : orientation_ - 1;
    if (quarters != 0) {
      grey.reset(pixRotateOrth(grey.get(), quarters));
      if (!grey) return kFailed;
    }
    page->prepared = std::move(grey);
    return kOk;
  }
  int32_t Recognise(int32_t handle, const char* ansiTextPath) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return kNotStarted;
    Page* page = Find(handle);
    if (!page) return kBadPage;
    std::string textPath = NativePathOfAnsi(ansiTextPath);
    if (textPath.empty()) return kBadArgument;
    if (language_ < 0) return kOutOfOrder;
    OneThread();
    tesseract::TessBaseAPI& api = *models_[language_];
    Pix* pix = page->prepared ? page->prepared.get() : page->image.get();
    // The page is read as one column of text lines: Tesseract's automatic
    // layout analysis splits Hangul lines into fragments of syllables and
    // loses most of a page's text.
    api.SetPageSegMode(tesseract::PSM_SINGLE_COLUMN);
    api.SetImage(pix);
    if (pixGetXRes(pix) < 70) api.SetSourceResolution(300);
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    api.Clear();
    if (!text) return kFailed;
    std::string bytes = TextFileBytes(text.get());
    std::ofstream out(textPath, std::ios::binary | std::ios::trunc);
    if (!out) return kCannotWrite;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return kCannotWrite;
    return bytes.size() == 2 ? kNoText : kOk;
  }
  int32_t ReleasePage(int32_t handle) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return kNotStarted;
    return pages_.erase(handle) == 1 ? kOk : kBadPage;
  }

 private:
  Page* Find(int32_t handle) {
    auto it = pages_.find(handle);
    return it == pages_.end() ? nullptr : &it->second;
  }

  // Quarter turns clockwise that bring the page upright, from Tesseract's
  // orientation model; 0 when it cannot tell.
  int DetectQuarters(Pix* grey) {
    if (!osd_) {
      osd_ = OpenModel("osd");
      if (!osd_) return 0;
    }
    OneThread();
    osd_->SetPageSegMode(tesseract::PSM_OSD_ONLY);
    osd_->SetImage(grey);
    if (pixGetXRes(grey) < 70) osd_->SetSourceResolution(300);
    int degrees = 0;
    float orientConf = 0, scriptConf = 0;
    const char* script = nullptr;
    bool found = osd_->DetectOrientationScript(&degrees, &orientConf, &script, &scriptConf);
    osd_->Clear();
    if (!found) return 0;
    // The model reports how far the page is turned clockwise.
    return ((360 - degrees) / 90) % 4;
  }

  std::mutex mu_;
  bool started_ = false;
  int32_t source_ = 0;
  std::string imagePath_;
  int32_t lastPage_ = 0;
  std::map<int32_t, Page> pages_;
  int32_t language_ = -1;
  int32_t orientation_ = 1;
  std::unique_ptr<tesseract::TessBaseAPI> models_[kLanguageCount];
  std::unique_ptr<tesseract::TessBaseAPI> osd_;
};

// Nothing is thrown across the C interface.
template <typename F>
int32_t Guard(F&& f) {
  try {
    return f();
  } catch (...) {
    return kFailed;
  }
}

}  // namespace

int32_t EngineStart() { return Guard([] { return Engine::Get().Start(); }); }
int32_t EngineStatus() { return Guard([] { return Engine::Get().Status(); }); }
int32_t EngineSetImageSource(int32_t kind) { return Guard([&] { return Engine::Get().SetImageSource(kind); }); }
int32_t EngineSetImageFileName(const char* p) { return Guard([&] { return Engine::Get().SetImageFileName(p); }); }
int32_t EngineLoadImage(int32_t* page) { return Guard([&] { return Engine::Get().LoadImage(page); }); }
int32_t EngineSetLanguage(int32_t index) { return Guard([&] { return Engine::Get().SetLanguage(index); }); }
int32_t EngineSetOrientation(int32_t v) { return Guard([&] { return Engine::Get().SetOrientation(v); }); }
int32_t EnginePreprocess(int32_t page) { return Guard([&] { return Engine::Get().Preprocess(page); }); }
int32_t EngineRecognise(int32_t page, const char* path) {
  return Guard([&] { return Engine::Get().Recognise(page, path); });
}
int32_t EngineReleasePage(int32_t page) { return Guard([&] { return Engine::Get().ReleasePage(page); }); }

}  // namespace hv::ocreast
