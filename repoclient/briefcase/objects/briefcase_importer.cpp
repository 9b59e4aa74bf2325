/*
 * Runs an import as a dialogue: each step returns a request object telling the caller what to do
 * next, such as seek, report its position, supply bytes, match templates or wait. Start,
 * FinishedSeek and TellLocation first learn the length and rewind, then WriteData gets five bytes
 * and HeaderCheck picks the mode. A matching signature starts a local reader behind input_, which
 * answers the later calls; otherwise the bytes are uploaded and the server does the import under
 * operationId_, which Poll follows to its end. The awaiting flags, headerPending_, mode_ and
 * phase_ hold the place in the dialogue, and ended_ closes it.
 */
#include "briefcase/briefcase_importer.h"

#include <cmath>
#include <cwctype>
#include <string_view>

#include "briefcase/briefcase_operation.h"
#include "briefcase/briefcase_request.h"
#include "wire/package_format.h"
#include "metadata/template.h"
#include "metadata/wire_ids.h"
#include "wire/com_errors.h"
#include "wire/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"

namespace repoclient {

using namespace metadata_ids;
using namespace briefcase_ids;

namespace {

// The amount requested for each upload step. WriteData sends whatever number of bytes it is given,
// but UpdateProgress counts this requested amount.
constexpr int32_t kUploadPiece = 8192;
constexpr ULONG kBriefcaseNameHeader = 210087;
constexpr ULONG kVolumeHeader = 200030;
constexpr ULONG kBriefcaseInfo = 210077;
constexpr ULONG kPsets = 210078;
constexpr ULONG kMatchingPsets = 210080;
constexpr ULONG kBriefcaseExecute = 210075;
constexpr ULONG kImportPath = 100729;
constexpr ULONG kImportVolume = 210076;
constexpr ULONG kOnFolderConflict = 100728;
constexpr ULONG kPropMap = 100736;
constexpr ULONG kPropSetMap = 100737;
constexpr ULONG kMapping = 100738;

BriefcaseRequestRecord Request(Briefcase_Request_Type type) {
  BriefcaseRequestRecord record;
  record.type = type;
  return record;
}

BriefcaseRequestRecord Seek(Seek_Origin origin) {
  BriefcaseRequestRecord record = Request(BRIEFCASE_REQUEST_SEEK);
  record.seekOrigin = origin;
  return record;
}

BriefcaseRequestRecord Data(int32_t amount) {
  BriefcaseRequestRecord record = Request(BRIEFCASE_REQUEST_DATA);
  record.dataAmount = amount;
  return record;
}

// Null means the attribute is absent. A returned pointer leads into the element's own list, so it
// is valid only while the element lives and that list is unchanged. ChildOf follows the same rule.
const PropVal* Attribute(const PropVal& element, ULONG id) {
  size_t at = 0;
  return element.FindProperty(id, &at) ? &(*element.properties)[at] : nullptr;
}

const PropVal* ChildOf(const PropVal& element, ULONG id) {
  size_t at = 0;
  return element.FindChild(id, &at) ? &(*element.children)[at] : nullptr;
}

// Accepts the null that Attribute and ChildOf return for a missing record, so a missing number and
// one of the wrong type both end in kHrBadResponse.
LONG RequiredI4(const PropVal* record) {
  if (record == nullptr || record->value.vt != VT_I4) throw kHrBadResponse;
  return record->value.lVal;
}

// In COM a null BSTR counts as an empty string, so it is sent as empty text.
PropVal TextRecord(ULONG id, BSTR text) {
  CComBSTR copy(text);
  if (copy.m_str == nullptr) copy = L"";
  return PropVal(id, copy);
}

PropVal TextRecord(ULONG id, const std::wstring& text) {
  CComBSTR copy(static_cast<int>(text.size()), text.data());
  if (copy.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return PropVal(id, copy);
}

PropVal LongRecord(ULONG id, LONG value) {
  PropVal v(id, kKindI4);
  v.value.vt = VT_I4;
  v.value.lVal = value;
  return v;
}

// The bytes of a WriteData argument: a one-dimensional byte array, or a
// reference to a VARIANT holding one.
SAFEARRAY* BytesOf(const VARIANT& data) {
  const VARIANT* v = &data;
  // One level of reference is followed, as script callers often pass a VARIANT by reference. The
  // type must then match exactly, so an array of another element type is refused with
  // E_INVALIDARG, as is a null array.
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) v = v->pvarVal;
  SAFEARRAY* array = nullptr;
  if (v->vt == (VT_ARRAY | VT_UI1)) array = v->parray;
  else if (v->vt == (VT_BYREF | VT_ARRAY | VT_UI1) && v->pparray != nullptr) array = *v->pparray;
  if (array == nullptr || SafeArrayGetDim(array) != 1) throw static_cast<HRESULT>(E_INVALIDARG);
  return array;
}

ULONG ElementCount(SAFEARRAY* array) {
  LONG lower = 0, upper = -1;
  ThrowIfFailed(SafeArrayGetLBound(array, 1, &lower));
  ThrowIfFailed(SafeArrayGetUBound(array, 1, &upper));
  // Bounds are inclusive: 0 and 4 give 5 elements, while an empty array has its upper bound below
  // the lower one and gives 0. The subtraction is done in 64 bits because the distance between two
  // LONG bounds can exceed a LONG.
  return upper < lower ? 0 : static_cast<ULONG>(static_cast<int64_t>(upper) - lower + 1);
}

// The array's bytes, locked while `use` runs.
template <class Use>
void WithBytes(SAFEARRAY* array, Use&& use) {
  ULONG count = ElementCount(array);
  void* data = nullptr;
  ThrowIfFailed(SafeArrayAccessData(array, &data));
  try {
    use(static_cast<const uint8_t*>(data), count);
  } catch (...) {
    // The lock is released before the error travels on, and the result is ignored so that the
    // error from use is the one reported.
    SafeArrayUnaccessData(array);
    throw;
  }
  ThrowIfFailed(SafeArrayUnaccessData(array));
}

}  // namespace

ReaderThreadStarter& BriefcaseReaderThreadStarter() {
  // Returned by reference, so the starter can be replaced; StartLocalImport calls whatever is
  // stored here at that moment.
  static ReaderThreadStarter starter = [](BriefcaseThread& thread) { thread.Start(); };
  return starter;
}

CHVBriefcaseImporter::CHVBriefcaseImporter() { TraceA("CHVBriefcaseImporter::CHVBriefcaseImporter"); }

CHVBriefcaseImporter::~CHVBriefcaseImporter() {
  TraceA("CHVBriefcaseImporter::~CHVBriefcaseImporter");
  Dispose();
}

CComPtr<IDispatch> CHVBriefcaseImporter::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVBriefcaseImporter*>(this));
}

CComPtr<IDispatch> CHVBriefcaseImporter::CreateForDispatch(IHVObjectImpl& creator, IDispatch* folder,
                                                           IDispatch* volume) {
  CComObject<CHVBriefcaseImporter>* object = nullptr;
  ThrowIfFailed(CComObject<CHVBriefcaseImporter>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch = object->GetSelfDispatch();
  object->InheritConnection(creator);
  // A folder argument without IHVFolder leaves folder_ null, which Start later refuses with
  // kHrImporterNotInitialized. The volume is optional: without one, no volume record is sent to
  // the server.
  object->folder_ = CComQIPtr<IHVFolder>(folder);
  if (volume != nullptr) object->volume_ = CComQIPtr<IHVVolume>(volume);
  return dispatch;
}

HRESULT CHVBriefcaseImporter::Update() {
  // Reads nothing from the server; it just reports whether the object has a connection and is
  // identified.
  return GuardComMethod(IID_IHVBriefcaseImporter, [&]() -> HRESULT {
    if (!GetSession(true)) throw kHrNoConnectionSet;
    if (!IsIdentified()) throw kHrNotIdentified;
    return S_OK;
  });
}

// ---- requests and progress ----

void CHVBriefcaseImporter::UpdateProgress(BriefcaseRequestRecord& record) {
  if (record.type == BRIEFCASE_REQUEST_WAIT) {
    progress_ = 100;
  } else if (record.type == BRIEFCASE_REQUEST_DATA || record.type == BRIEFCASE_REQUEST_SEEK) {
    if (record.type == BRIEFCASE_REQUEST_DATA) {
      // The requested amount is counted when the request is made, not when WriteData brings the
      // bytes, so progress runs ahead of the data.
      position_ += record.dataAmount;
    } else if (record.seekOrigin == SEEK_ORIGIN_CUR) {
      position_ += record.seekOffset;
    } else if (record.seekOrigin == SEEK_ORIGIN_END) {
      // The end is known only through the length that TellLocation stored, so that step must come
      // before a seek relative to the end can be counted.
      position_ = totalLength_ + record.seekOffset;
    } else {
      position_ = record.seekOffset;
    }
    // A position at or past the end, or a length of zero, gives 1.0, which also keeps the division
    // from being by zero.
    double r = totalLength_ > position_ && totalLength_ > 0
                   ? static_cast<double>(position_) / static_cast<double>(totalLength_)
                   : 1.0;
    // A local import spends the first 10 percent in phase 0 and the rest in phase 1. At position
    // 500 of 1000 that is 0.5 * 10 = 5 in phase 0 and 0.5 * 90 + 10 = 55 in phase 1; an upload
    // shows 50 in either phase.
    double percent = mode_ == kLocal ? (phase_ == 0 ? r * 0.1 * 100 : r * 0.9 * 100 + 10) : r * 100;
    progress_ = static_cast<LONG>(std::trunc(percent));
  }
  record.processingProgress = progress_;
}

void CHVBriefcaseImporter::Hand(BriefcaseRequestRecord& record, IDispatch** result, bool update) {
  // The opening steps pass false: their seeks and the five header bytes only explore the file and
  // must not move position_ or the progress.
  if (update) UpdateProgress(record);
  else record.processingProgress = progress_;
  CComPtr<IDispatch> request = CHVBriefcaseRequest::Create(record);
  if (result != nullptr) *result = request.Detach();
}

// Common frame of the dialogue's answers: it clears the result first, so a failed call hands back
// no stale request, and refuses the call once the exchange has ended. Start does not use it, since
// it is the call that reopens an ended exchange.
template <class Body>
HRESULT CHVBriefcaseImporter::Answering(const char* trace, IDispatch** result, Body&& body) {
  TraceA("%s", trace);
  if (result != nullptr) *result = nullptr;
  return GuardComMethod(IID_IHVBriefcaseImporter, [&]() -> HRESULT {
    if (ended_) throw kHrBriefcaseNotInProgress;
    body();
    return S_OK;
  });
}

template <class Answer>
void CHVBriefcaseImporter::LocalAnswer(BriefcaseRequestRecord& record, Answer&& answer) {
  // Only a local import has a reader, so a call that belongs to one is refused here during an
  // upload.
  if (!input_) throw kHrImporterNotInitialized;
  HRESULT hr = answer(static_cast<HVBriefcaseCommands&>(*input_), record);
  // An answer the reader did not expect is thrown before the clean-up below, so a call out of turn
  // does not discard the documents of a running exchange.
  if (hr == kHrWrongBriefcaseRequest) throw hr;
  // The exchange has ended (its last request, or its failure): a document
  // left incomplete by it does not stay.
  if (FAILED(hr) || record.type == BRIEFCASE_REQUEST_FINISHED) input_->DiscardIncompleteDocuments(!input_->ReaderFinished());
  ThrowIfFailed(hr);
}

// ---- the exchange ----

HRESULT CHVBriefcaseImporter::Start(IDispatch** pVal) {
  TraceA("CHVBriefcaseImporter::Start");
  if (pVal != nullptr) *pVal = nullptr;
  return GuardComMethod(IID_IHVBriefcaseImporter, [&]() -> HRESULT {
    if (!folder_) throw kHrImporterNotInitialized;
    // An exchange still running is ended before the state is set up again, so its reader or server
    // operation is not left going beside the new one. This must come before ended_ is cleared,
    // because CancelExchange does nothing once ended_ is set.
    ThrowIfFailed(CancelExchange());
    ended_ = false;
    progress_ = 0;
    awaitingEndSeek_ = true;
    phase_ = 0;
    allowCancel_ = VARIANT_TRUE;
    // Seeking to the end and asking for the position there is how the total length is learned;
    // TellLocation stores it.
    BriefcaseRequestRecord record = Seek(SEEK_ORIGIN_END);
    Hand(record, pVal, false);
    return S_OK;
  });
}

HRESULT CHVBriefcaseImporter::FinishedSeek(IDispatch** pVal) {
  return Answering("CHVBriefcaseImporter::FinishedSeek", pVal, [&] {
    // The flags are tested in the order in which the stages follow each other: after the end seek
    // the position is asked for, after the rewind the five header bytes. Once none is set, the
    // answer goes to the local reader.
    if (awaitingEndSeek_) {
      BriefcaseRequestRecord record = Request(BRIEFCASE_REQUEST_TELL_POSITION);
      Hand(record, pVal, false);
    } else if (awaitingStartSeek_) {
      awaitingStartSeek_ = false;
      headerPending_ = true;
      BriefcaseRequestRecord record = Data(5);
      Hand(record, pVal, false);
    } else if (headerPending_) {
      // HeaderCheck recognised a local briefcase and had the caller rewind, so the reader can now
      // start from the first byte. The flag is cleared first, so later seeks reach the reader.
      headerPending_ = false;
      BriefcaseRequestRecord record;
      StartLocalImport(record);
      Hand(record, pVal);
    } else {
      BriefcaseRequestRecord record;
      LocalAnswer(record, [](HVBriefcaseCommands& input, BriefcaseRequestRecord& r) { return input.FinishedSeek(r); });
      Hand(record, pVal);
    }
  });
}

HRESULT CHVBriefcaseImporter::TellLocation(LONGLONG Location, IDispatch** pVal) {
  return Answering("CHVBriefcaseImporter::TellLocation", pVal, [&] {
    // The first position reported is the file's length. Switching from one awaiting flag to the
    // other makes the next FinishedSeek ask for the header. Later positions are answers to the
    // local reader.
    if (awaitingEndSeek_) {
      totalLength_ = Location;
      awaitingEndSeek_ = false;
      awaitingStartSeek_ = true;
      BriefcaseRequestRecord record = Seek(SEEK_ORIGIN_SET);
      Hand(record, pVal, false);
      return;
    }
    BriefcaseRequestRecord record;
    LocalAnswer(record, [&](HVBriefcaseCommands& input, BriefcaseRequestRecord& r) {
      return input.TellLocation(Location, r);
    });
    Hand(record, pVal);
  });
}

HRESULT CHVBriefcaseImporter::TellLocationText(BSTR location, IDispatch** request) {
  // SysStringLen gives 0 for a null BSTR, so null is read as an empty text and yields position 0.
  std::wstring_view text(location == nullptr ? L"" : location, SysStringLen(location));
  size_t i = 0;
  while (i < text.size() && std::iswspace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  uint64_t value = 0;
  // Reading stops at the first character that is not a digit: " -12x" gives -12, and a text
  // without digits gives 0. The sum is unsigned, so a text too long for it wraps instead of
  // overflowing a signed number.
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) value = value * 10 + (text[i] - L'0');
  LONGLONG signedValue = negative ? -static_cast<LONGLONG>(value) : static_cast<LONGLONG>(value);
  return TellLocation(signedValue, request);
}

HRESULT CHVBriefcaseImporter::WriteData(VARIANT BriefcaseData, IDispatch** pVal) {
  return Answering("CHVBriefcaseImporter::WriteData", pVal, [&] {
    SAFEARRAY* array = BytesOf(BriefcaseData);
    BriefcaseRequestRecord record;
    // The first data of an exchange decides the mode, so it must be handled before mode_ is
    // tested.
    if (headerPending_) {
      WithBytes(array, [&](const uint8_t* bytes, ULONG count) { HeaderCheck(bytes, count, record); });
      // For a local briefcase the request is only the rewind and leaves the progress alone; for an
      // upload it already asks for the next piece, which counts.
      Hand(record, pVal, mode_ != kLocal);
      return;
    }
    if (mode_ == kLocal) {
      WithBytes(array, [&](const uint8_t* bytes, ULONG count) {
        LocalAnswer(record, [&](HVBriefcaseCommands& input, BriefcaseRequestRecord& r) {
          return input.WriteData(bytes, count, r);
        });
      });
      Hand(record, pVal);
      return;
    }
    // In an upload an empty array marks the end of the file. A local reader gets empty arrays like
    // any others, through the branch above.
    if (ElementCount(array) == 0) {
      EndUpload(record, pVal);
      return;
    }
    WithBytes(array, [&](const uint8_t* bytes, ULONG count) {
      DWORD sent = count;
      GetSession(false)->WriteData(uploadHandle_, bytes, sent);
    });
    record = Data(kUploadPiece);
    Hand(record, pVal);
  });
}

void CHVBriefcaseImporter::HeaderCheck(const uint8_t* bytes, ULONG count, BriefcaseRequestRecord& record) {
  // Exactly the five bytes asked for must arrive, since the mode is chosen from them alone.
  if (count != 5) throw kHrBriefcaseInvalid;
  // The incoming bytes are put in upper case before the comparison, so a signature in lower case
  // is recognised too.
  bool own = true;
  for (size_t i = 0; i < 5; ++i)
    if (std::toupper(bytes[i]) != package::kSignature[i]) own = false;
  if (own) {
    mode_ = kLocal;
    // headerPending_ stays set here: it tells FinishedSeek that this rewind is over and that the
    // local import has to start.
    record = Seek(SEEK_ORIGIN_SET);
    return;
  }
  // The header was requested without being counted, so its five bytes are added now. From position
  // 0 in a file of 10000 bytes, the next request brings the position to 5 + 8192 = 8197, shown as
  // 81 percent.
  position_ += 5;
  mode_ = kServer;
  headerPending_ = false;
  PropVal::List headers;
  headers.push_back(TextRecord(kBriefcaseNameHeader, briefcaseName_));
  if (volume_) {
    CComBSTR name;
    HRESULT hr = volume_->get_Name(&name);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    headers.push_back(TextRecord(kVolumeHeader, name));
  }
  CComPtr<IHVSession> session = GetSession(false);
  USHORT status = 0;
  session->BeginRequest(L"XHVBIMPORT", HttpUrlHvso(L"/+HV/briefcase"), headers, status, uploadHandle_,
                        static_cast<ULONGLONG>(totalLength_), nullptr);
  // Set only after BeginRequest has succeeded, so CancelExchange does not end a request that was
  // never opened.
  uploadOpen_ = true;
  // The caller has moved past the header and will not supply it again, so these bytes must go out
  // as the start of the upload.
  DWORD sent = 5;
  session->WriteData(uploadHandle_, bytes, sent);
  record = Data(kUploadPiece);
}

void CHVBriefcaseImporter::StartLocalImport(BriefcaseRequestRecord& record) {
  auto input = std::make_unique<HVBriefcaseReplay>();
  // Volume and folder are handed over before the thread starts, so the reader cannot run without
  // them.
  input->SetTargetVolume(CComQIPtr<IDispatch>(volume_));
  input->SetImportFolder(folder_);
  auto* thread = new BriefcaseThread(*input, true);
  try {
    BriefcaseReaderThreadStarter()(*thread);
  } catch (...) {
    // A reader that never ran can answer nothing: the call fails instead
    // of waiting for it, and no exchange is left behind.
    delete thread;
    throw static_cast<HRESULT>(E_OUTOFMEMORY);
  }
  // Moving the unique_ptr does not move the object, so the reference held by the thread stays
  // valid. input_ is set only after a successful start; on failure the new reader is destroyed and
  // input_ is unchanged.
  input_ = std::move(input);
  LocalAnswer(record, [](HVBriefcaseCommands& commands, BriefcaseRequestRecord& r) { return commands.Start(r); });
}

void CHVBriefcaseImporter::EndUpload(BriefcaseRequestRecord& record, IDispatch** result) {
  // Cleared before EndRequest, which may throw, so a later cancel does not end the same request a
  // second time.
  uploadOpen_ = false;
  CComPtr<IHVSession> session = GetSession(false);
  PropVal::List headers;
  {
    RequestContext context;
    session->EndRequest(uploadHandle_, headers, context);
  }
  // Stored in the member before the query, so if that fails, cancelling and Dispose still know
  // which operation to stop and delete.
  operationId_ = briefcase_operation::OperationIdOf(headers);
  PropVal::List query;
  query.push_back(briefcase_operation::OperationIdHeader(operationId_));
  RequestContext context;
  session->Send(L"XHVBIMPQUERY", L"/+HV/briefcase", query, context);
  if (!context.tree || context.tree->id != kBriefcaseInfo) throw kHrBadResponse;
  ReadPackageDescription(*context.tree);
  // With something to match, the exchange pauses until SetMatchTemplates is called, which then
  // sends the choices. With nothing to match, they are sent at once as empty maps.
  if (!templates_.empty() || !fields_.empty()) {
    record = Request(BRIEFCASE_REQUEST_MATCH_TEMPLATES);
    record.matchTemplates = templates_;
    record.matchFields = fields_;
    Hand(record, result);
    return;
  }
  phase_ = 1;
  SendMatches();
  Poll(result);
}

void CHVBriefcaseImporter::ReadPackageDescription(const PropVal& info) {
  templates_.clear();
  fields_.clear();
  // Finds a field by its briefcase id when the templates below refer to it, which is why the
  // fields are read first. The pointers hold no reference; the objects live through fields_.
  std::map<LONG, CHVBriefcaseTemplateField*> noted;
  if (const PropVal* properties = ChildOf(info, kProperties); properties != nullptr && properties->children) {
    for (const PropVal& prop : *properties->children) {
      if (prop.id != kProp) continue;
      PropVal::List list;
      const PropVal* name = Attribute(prop, kName);
      if (name == nullptr) throw kHrBadResponse;
      list.push_back(*name);
      LONG id = RequiredI4(Attribute(prop, kBriefcaseId));
      list.push_back(LongRecord(kId, id));
      const PropVal* type = ChildOf(prop, kPropType);
      if (type == nullptr) throw kHrBadResponse;
      list.push_back(*type);
      // These parts may be missing and are then left out, while a missing name, id or type makes
      // the whole reply invalid.
      for (ULONG optional : {kMaxLength, kList, kDef, kMatchingProps, kDefaultMapping})
        if (const PropVal* item = ChildOf(prop, optional)) list.push_back(*item);
      CHVBriefcaseTemplateField* field = CHVBriefcaseTemplateField::CreateObject();
      // Takes the reference that keeps the new field alive while it is filled; fields_ then holds
      // its own.
      CComPtr<IDispatch> dispatch = field->GetSelfDispatch();
      field->InheritConnection(*this);
      ApplyPropertyList(*field, list);
      noted[id] = field;
      fields_.emplace_back(dispatch.p);
    }
  }
  const PropVal* psets = ChildOf(info, kPsets);
  if (psets == nullptr || !psets->children) return;
  for (const PropVal& pset : *psets->children) {
    if (pset.id != kPset) continue;
    PropVal element(kPset, kKindElement);
    const PropVal* name = Attribute(pset, kName);
    if (name == nullptr) throw kHrBadResponse;
    element.AddChild(*name);
    element.AddChild(LongRecord(kId, RequiredI4(Attribute(pset, kBriefcaseId))));
    std::vector<CHVBriefcaseTemplateField*> fields;
    if (const PropVal* properties = ChildOf(pset, kProperties); properties != nullptr && properties->children) {
      for (const PropVal& prop : *properties->children) {
        if (prop.id != kProp) continue;
        auto found = noted.find(RequiredI4(Attribute(prop, kBriefcaseId)));
        // A template may use only fields described in the first list; an unknown id makes the
        // reply invalid.
        if (found == noted.end()) throw kHrBadResponse;
        fields.push_back(found->second);
      }
    }
    BriefcaseDefaultMapping mapping;
    if (const PropVal* given = ChildOf(pset, kDefaultMapping)) mapping = ReadDefaultMapping(*given);
    std::vector<CComPtr<IHVTemplate>> matches;
    CComPtr<IHVTemplate> initial;
    if (const PropVal* matching = ChildOf(pset, kMatchingPsets); matching != nullptr && matching->children) {
      for (const PropVal& candidate : *matching->children) {
        if (candidate.id != kPset) continue;
        // The id is accepted either as an attribute or as a child of the candidate; when it is in
        // neither, RequiredI4 refuses the reply.
        const PropVal* id = Attribute(candidate, kId);
        if (id == nullptr) id = ChildOf(candidate, kId);
        LONG repositoryId = RequiredI4(id);
        CComQIPtr<IHVTemplate> repositoryTemplate(CHVTemplate::CreateForDispatch(*this, nullptr, repositoryId));
        if (!repositoryTemplate) throw static_cast<HRESULT>(E_NOINTERFACE);
        // The default match is picked from the candidates. If the mapping's id is not among them,
        // initial stays null and no match is set in advance.
        if (repositoryId == mapping.id) initial = repositoryTemplate;
        matches.push_back(repositoryTemplate);
      }
    }
    PropVal::List tree;
    tree.push_back(std::move(element));
    CComPtr<IDispatch> made = CHVBriefcaseTemplate::CreateForDispatch(*this, tree, &fields, matches, false);
    CComQIPtr<IHVBriefcaseTemplate> typed(made);
    if (initial) typed->put_MatchTemplate(initial);
    typed->put_Action(mapping.action);
    templates_.emplace_back(made.p);
  }
}

// Turns the caller's choices into two maps and sends them with the target folder, which sets the
// server's import going. EndUpload calls it when there is nothing to choose, SetMatchTemplates
// after the caller has chosen.
void CHVBriefcaseImporter::SendMatches() {
  // Every choice is checked before anything is sent.
  auto mappingOf = [&](const CComVariant& object, bool isTemplate) {
    LONG id = 0, action = 0;
    CComBSTR name;
    CComPtr<IDispatch> match;
    if (isTemplate) {
      CComQIPtr<IHVBriefcaseTemplate> t(object.pdispVal);
      Briefcase_Property_Action a{};
      ThrowIfFailed(t->get_ID(&id));
      ThrowIfFailed(t->get_Action(&a));
      action = a;
      // Only a field can follow its template. For a template the choice is refused before its
      // match or name is read.
      if (action == BRIEFCASE_PROPERTY_FOLLOW_TEMPLATE) throw kHrInvalidTemplateMatch;
      if (action == BRIEFCASE_PROPERTY_MATCH) ThrowIfFailed(t->get_MatchTemplate(&match));
      if (action == BRIEFCASE_PROPERTY_CREATE) ThrowIfFailed(t->get_Name(&name));
    } else {
      CComQIPtr<IHVBriefcaseTemplateField> f(object.pdispVal);
      Briefcase_Property_Action a{};
      ThrowIfFailed(f->get_ID(&id));
      ThrowIfFailed(f->get_Action(&a));
      action = a;
      if (action == BRIEFCASE_PROPERTY_MATCH) ThrowIfFailed(f->get_MatchField(&match));
      if (action == BRIEFCASE_PROPERTY_CREATE) ThrowIfFailed(f->get_Name(&name));
    }
    // An action without a word for the wire is refused here, so an unexpected value is not sent.
    const wchar_t* word = BriefcaseActionWord(action);
    if (word == nullptr) throw kHrInvalidTemplateMatch;
    PropVal mapping(kMapping, kKindElement);
    mapping.AddProperty(LongRecord(kBriefcaseId, id));
    mapping.AddProperty(TextRecord(kAction, std::wstring(word)));
    // A match needs the id of the repository object, and a chosen object of the wrong kind is
    // refused. A creation needs the name instead; for other actions the briefcase id and the
    // action word are enough.
    if (action == BRIEFCASE_PROPERTY_MATCH) {
      if (!match) throw kHrInvalidTemplateMatch;
      LONG realId = 0;
      if (isTemplate) {
        CComQIPtr<IHVTemplate> m(match);
        if (!m) throw kHrInvalidTemplateMatch;
        ThrowIfFailed(m->get_ID(&realId));
      } else {
        CComQIPtr<IHVTemplateField> m(match);
        if (!m) throw kHrInvalidTemplateMatch;
        ThrowIfFailed(m->get_ID(&realId));
      }
      mapping.AddProperty(LongRecord(kRealId, realId));
    } else if (action == BRIEFCASE_PROPERTY_CREATE) {
      mapping.AddProperty(TextRecord(kRealName, name));
    }
    return mapping;
  };
  PropVal propMap(kPropMap, kKindElement), propSetMap(kPropSetMap, kKindElement);
  for (const CComVariant& field : fields_) propMap.AddChild(mappingOf(field, false));
  for (const CComVariant& entry : templates_) propSetMap.AddChild(mappingOf(entry, true));
  if (!folder_) throw kHrImporterNotInitialized;
  LONG folderId = 0;
  HRESULT hr = CComQIPtr<IHVEntry>(folder_)->get_ID(&folderId);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  auto body = std::make_shared<PropVal>(kBriefcaseExecute, kKindElement);
  // The target folder is named by entry path, so a folder with entry id 42 gives /+HV/entry/42.
  body->AddChild(TextRecord(kImportPath, L"/+HV/entry/" + std::to_wstring(folderId)));
  if (volume_) {
    CComBSTR volumeName;
    hr = volume_->get_Name(&volumeName);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    body->AddChild(TextRecord(kImportVolume, volumeName));
  }
  // The record is sent only for these two options, as M when the value is 0 and as U otherwise.
  // For another stored value it is left out.
  if (folderConflictOption_ == FOLDER_CONFLICT_MERGE || folderConflictOption_ == FOLDER_CONFLICT_NEWNAME)
    body->AddChild(TextRecord(kOnFolderConflict, std::wstring(folderConflictOption_ == 0 ? L"M" : L"U")));
  body->AddChild(std::move(propMap));
  body->AddChild(std::move(propSetMap));
  PropVal::List headers;
  headers.push_back(briefcase_operation::OperationIdHeader(operationId_));
  RequestContext context;
  context.tree = body;
  GetSession(false)->Send(L"XHVBEXECUTE", L"/+HV/briefcase", headers, context);
}

// Asks for the state once and does not loop: below 100 the caller gets a wait request and comes
// back through FinishedWait. A number outside 0 to 100 is treated as an error.
void CHVBriefcaseImporter::Poll(IDispatch** result) {
  LONG percent = briefcase_operation::Poll(*GetSession(false), operationId_);
  if (percent < 0 || percent > 100) throw kHrBriefcaseUnknown;
  if (percent < 100) {
    BriefcaseRequestRecord record = Request(BRIEFCASE_REQUEST_WAIT);
    Hand(record, result);
    return;
  }
  // The end carries 100 without changing the stored progress.
  BriefcaseRequestRecord record = Request(BRIEFCASE_REQUEST_FINISHED);
  record.processingProgress = 100;
  CComPtr<IDispatch> request = CHVBriefcaseRequest::Create(record);
  if (result != nullptr) *result = request.Detach();
}

HRESULT CHVBriefcaseImporter::SetMatchTemplates(IDispatch** pVal) {
  return Answering("CHVBriefcaseImporter::SetMatchTemplates", pVal, [&] {
    // Set before the reader answers, so the progress in the returned request is already on the
    // scale of the second phase, from 10 to 100.
    phase_ = 1;
    BriefcaseRequestRecord record;
    if (mode_ == kLocal) {
      LocalAnswer(record, [](HVBriefcaseCommands& input, BriefcaseRequestRecord& r) { return input.FinishedMatch(r); });
      Hand(record, pVal);
      return;
    }
    // Without an operation id the upload has not been completed, so there is nothing the choices
    // could belong to.
    if (operationId_.empty()) throw kHrStreamNotOpen;
    SendMatches();
    Poll(pVal);
  });
}

HRESULT CHVBriefcaseImporter::FinishedWait(IDispatch** pVal) {
  return Answering("CHVBriefcaseImporter::FinishedWait", pVal, [&] {
    // Waiting applies to a server operation only. A local import has no operation id of its own
    // and is refused here.
    if (operationId_.empty()) throw kHrStreamNotOpen;
    Poll(pVal);
  });
}

// ---- ending ----

HRESULT CHVBriefcaseImporter::CancelExchange() {
  // Start, Cancel and Dispose all come through here. Setting ended_ at once makes a repeated call
  // harmless and makes Answering refuse further steps.
  if (ended_) return S_OK;
  ended_ = true;
  if (mode_ == kLocal) {
    if (!input_) return S_OK;
    // The reader is told to stop before it is destroyed. Being cancelled is the expected outcome,
    // so kHrOperationCancelled counts as success; another failure is returned after the reader is
    // gone.
    HRESULT hr = static_cast<HVBriefcaseCommands&>(*input_).Cancel();
    input_.reset();
    allowCancel_ = VARIANT_FALSE;
    return hr == S_OK || hr == kHrOperationCancelled || SUCCEEDED(hr) ? S_OK : hr;
  }
  CComPtr<IHVSession> session = GetSession(true);
  // Without a session the server cannot be reached, and ending the exchange on this side is
  // enough.
  if (!session) return S_OK;
  try {
    if (uploadOpen_) {
      PropVal::List headers;
      RequestContext context;
      session->EndRequest(uploadHandle_, headers, context);
    }
  } catch (...) {
    // The upload's reply is dropped, whatever it is.
  }
  // operationId_ is kept after the cancel because Dispose still needs it to delete the operation.
  if (!operationId_.empty()) {
    try {
      std::wstring path = L"/+HV/cancelop/" + operationId_;
      session->Send(L"POST", path.c_str());
    } catch (...) {
      // So is the cancel's.
    }
  }
  return S_OK;
}

HRESULT CHVBriefcaseImporter::Cancel() {
  TraceA("CHVBriefcaseImporter::Cancel");
  return GuardComMethod(IID_IHVBriefcaseImporter, [&] { return CancelExchange(); });
}

HRESULT CHVBriefcaseImporter::Dispose() {
  TraceA("CHVBriefcaseImporter::Dispose");
  return GuardComMethod(IID_IHVBriefcaseImporter, [&]() -> HRESULT {
    // The work is stopped before its operation is deleted, and the result is ignored so that a
    // failed cancel does not keep the DELETE from being sent.
    CancelExchange();
    if (operationId_.empty()) return S_OK;
    std::wstring path = L"/+HV/op/" + operationId_;
    // Cleared before the request goes out, so the destructor's Dispose does not repeat an explicit
    // one.
    operationId_.clear();
    CComPtr<IHVSession> session = GetSession(true);
    if (session) session->Send(L"DELETE", path.c_str());
    return S_OK;
  });
}

// ---- properties ----

HRESULT CHVBriefcaseImporter::get_Folder(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVBriefcaseImporter, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    return folder_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  });
}

HRESULT CHVBriefcaseImporter::put_Folder(IDispatch* newVal) {
  return GuardComMethod(IID_IHVBriefcaseImporter, [&]() -> HRESULT {
    CComQIPtr<IHVFolder> folder(newVal);
    // Setting the same folder again changes nothing and does not disturb the reader. A null
    // argument does not stop here, so it reaches the E_INVALIDARG below.
    if (folder && folder.p == folder_.p) return S_OK;
    folder_ = folder;
    if (!folder_) throw static_cast<HRESULT>(E_INVALIDARG);
    // A running reader was given its own folder in StartLocalImport, so it has to be told of the
    // change; put_Volume does the same for the volume.
    if (input_) input_->SetImportFolder(folder_);
    return S_OK;
  });
}

HRESULT CHVBriefcaseImporter::get_Volume(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVBriefcaseImporter, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    return volume_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  });
}

HRESULT CHVBriefcaseImporter::put_Volume(IDispatch* newVal) {
  return GuardComMethod(IID_IHVBriefcaseImporter, [&]() -> HRESULT {
    CComQIPtr<IHVVolume> volume(newVal);
    if (volume && volume.p == volume_.p) return S_OK;
    volume_ = volume;
    if (!volume_) throw static_cast<HRESULT>(E_INVALIDARG);
    if (input_) input_->SetTargetVolume(newVal);
    return S_OK;
  });
}

HRESULT CHVBriefcaseImporter::get_LastError(HRESULT* pVal) {
  TraceA("CHVBriefcaseImporter::get_LastError");
  if (pVal == nullptr) return E_POINTER;
  *pVal = S_OK;
  // Only a local reader records errors, so without one the answer is S_OK. Reading clears the
  // record, so a second call does not report the same error again.
  if (input_) {
    *pVal = input_->RecordedError();
    input_->ClearRecordedError();
  }
  return S_OK;
}

HRESULT CHVBriefcaseImporter::get_AllowCancel(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = allowCancel_;
  return S_OK;
}

HRESULT CHVBriefcaseImporter::get_BriefcaseName(BSTR* pVal) {
  TraceA("CHVBriefcaseImporter::get_BriefcaseName");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return briefcaseName_.CopyTo(pVal);
}

HRESULT CHVBriefcaseImporter::put_BriefcaseName(BSTR newVal) {
  TraceA("CHVBriefcaseImporter::put_BriefcaseName");
  // The copy is made before the old name is given up, so running out of memory leaves the stored
  // name intact. A null argument is allowed and clears the name.
  CComBSTR copy(newVal);
  if (newVal != nullptr && copy.m_str == nullptr) return E_OUTOFMEMORY;
  briefcaseName_.Attach(copy.Detach());
  return S_OK;
}

HRESULT CHVBriefcaseImporter::get_FolderConflictOption(Folder_Conflict_Action* pVal) {
  TraceA("CHVBriefcaseImporter::get_FolderConflictOption");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<Folder_Conflict_Action>(folderConflictOption_);
  return S_OK;
}

HRESULT CHVBriefcaseImporter::put_FolderConflictOption(Folder_Conflict_Action newVal) {
  TraceA("CHVBriefcaseImporter::put_FolderConflictOption");
  // Stored without a range check. SendMatches reads it when the choices are sent, so a change made
  // after that has no effect on the running import.
  folderConflictOption_ = newVal;
  return S_OK;
}

OBJECT_ENTRY_AUTO(CLSID_HVBriefcaseImporter, CHVBriefcaseImporter)

}  // namespace repoclient
