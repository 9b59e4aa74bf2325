// HVBriefcaseReplay: the local import's repository commands, run on the
// caller's thread while the reader waits (briefcase_input.h).  Every
// command works through the library's own public objects, as an outside
// automation client would: folders, documents, shortcuts, templates,
// template fields and rectangles are made by class id through the COM
// runtime, everything else is reached from the repository, its entries,
// pages and streams.
//
// Failures: a call into a library object that fails is recorded as the
// exchange's error (the first one stays) and the command counts as done,
// so the import goes on with the next entry; a failure of the replay's own
// (an unresolvable template match, a missing interface, a package value
// out of its bounds) ends the answering importer call.  An entry whose
// creation failed gets the id -1, and every later command naming -1 does
// nothing, so no step of it lands on another entry.
//
// Damage: the reader checks a record's checksum after its content has
// been sent; a document whose record fails it, or during whose record the
// exchange fails, is deleted rather than kept half made or with damaged
// bytes.
//
// Redactions: a document's pages are stored before their annotations.
// From the moment a blackout is offered until the page holding it has
// been stored with its annotations, the document is marked; when that
// store fails, a blackout cannot be made, or the exchange ends first, the
// document is deleted rather than left with an unredacted page.
//
// Thread safety: the caller's thread only, one command at a time.
#pragma once

#include <set>
#include <string>

#include "briefcase/briefcase_input.h"
#include "content/annotation.h"

namespace repoclient {

class HVBriefcaseReplay : public HVBriefcaseInput {
 public:
  HVBriefcaseReplay();
  ~HVBriefcaseReplay() override;

  // Deletes the document whose blackouts were not stored and, after a
  // failure (`failed`), the document whose record the reader had not yet
  // checked when it failed.  The importer calls it when the exchange has
  // ended; the destructor calls it too.
  void DiscardIncompleteDocuments(bool failed);

 protected:
  void ExecuteCommand(int32_t code) override;

 private:
  void CreateEntryCommand();
  void CreateShortcutCommand();
  void LoadRepositoryTemplatesCommand();
  void AddTemplateCommand();
  void ApplyTemplateMatchesCommand();
  void SetEntryFieldsCommand();
  void DeleteEntryCommand();
  void MoveEntryCommand();
  void OpenPagesCommand();
  void IsPageTextEmptyCommand();
  void SetWordLocationsCommand();
  void CreatePageCommand();
  void SetPageRotationCommand();
  void OpenStreamCommand(bool image);
  void CreateElectronicFileCommand();
  void WriteChunkCommand();
  void CloseStreamCommand();
  void BeginAnnotationsCommand();
  void AddAnnotationCommand();
  void EndAnnotationsCommand();
  // The kind's values through its own interface's members (by name).
  void SetKindMembers(IDispatch* made, uint8_t kind, const content::AnnotationRecord& values);

  CComPtr<IDispatch> EntryById(int32_t id);
  CComPtr<IHVPage> HeldPage(int32_t number);
  // Deletes the document whose id is `documentId`, returns the delete's
  // result; the held page collection and annotation page are let go.
  HRESULT DiscardDocument(int32_t documentId);

  // Names compared as the template registry compares them: case counts.
  struct NameLess {
    bool operator()(const CComBSTR& a, const CComBSTR& b) const;
  };
  std::set<CComBSTR, NameLess> registeredNames_;
  // The document of the held page collection.
  int32_t pagesDocument_ = 0;
  // The document whose blackouts have not been stored yet (0: none).
  int32_t unredactedDocument_ = 0;
  // The document of the held electronic-file stream.
  int32_t fileDocument_ = 0;
  // The document whose content was closed last, until the reader goes on
  // (and so has found its record's checksum right).
  int32_t uncheckedDocument_ = 0;
};

// The template field made in the repository for field `position`
// (1-based) of briefcase template `briefcaseTemplate`.  Throws.
CComPtr<IHVTemplateField> CreateFieldForBriefcaseField(IHVBriefcaseTemplate* briefcaseTemplate, LONG position);

}  // namespace repoclient
