/*
 * Adds the page check and image flag that CGlyphturnEx needs before its host runs, and registers
 * both single-host classes with the module.
 */
#include "process_ex_clients.h"

namespace glyphclient {

void CGlyphturnEx::BeforeProcess(IKSBatchPage* page) {
  if (!page) ComCheck(E_POINTER);
  CComPtr<IKSBatchImage> image;
  ComCheck(page->GetImage(&image));
  if (image) image->PutFlag(VARIANT_TRUE);
}

OBJECT_ENTRY_AUTO(CLSID_OCRKSExtractionProcessEx, COCRKSExtractionProcessEx)
OBJECT_ENTRY_AUTO(CLSID_GlyphturnEx, CGlyphturnEx)

}  // namespace glyphclient
