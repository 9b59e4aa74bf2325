// The engine's operations bound as a caller binds them: by ordinal from
// the loaded module.
#pragma once

#include <gtest/gtest.h>

#include "hvordinal.h"
#include "ocreast/asian_engine.h"
#include "windows.h"

namespace hv::ocreast::test {

struct EngineCalls {
  StartFn start = nullptr;
  StatusFn status = nullptr;
  SetImageSourceFn setImageSource = nullptr;
  SetImageFileNameFn setImageFileName = nullptr;
  LoadImageFn loadImage = nullptr;
  SetLanguageFn setLanguage = nullptr;
  SetStatusFn setStatus = nullptr;
  SetOrientationFn setOrientation = nullptr;
  PageFn preprocess = nullptr;
  RecogniseFn recognise = nullptr;
  PageFn releasePage = nullptr;

  static const EngineCalls& Get() {
    static const EngineCalls calls = Bind();
    return calls;
  }

 private:
  template <typename F>
  static void One(HMODULE m, F& slot, int ordinal) {
    bool bound = true;
    hv::BindOrdinal(m, slot, ordinal, bound);
    EXPECT_TRUE(bound) << "ordinal " << ordinal;
  }
  static EngineCalls Bind() {
    EngineCalls c;
    HMODULE m = LoadLibraryW(L"libhvocreast.so");
    EXPECT_NE(m, nullptr);
    if (!m) return c;
    One(m, c.start, kOrdStart);
    One(m, c.status, kOrdStatus);
    One(m, c.setImageSource, kOrdSetImageSource);
    One(m, c.setImageFileName, kOrdSetImageFileName);
    One(m, c.loadImage, kOrdLoadImage);
    One(m, c.setLanguage, kOrdSetLanguage);
    One(m, c.setStatus, kOrdSetStatus);
    One(m, c.setOrientation, kOrdSetOrientation);
    One(m, c.preprocess, kOrdPreprocess);
    One(m, c.recognise, kOrdRecognise);
    One(m, c.releasePage, kOrdReleasePage);
    return c;
  }
};

}  // namespace hv::ocreast::test
