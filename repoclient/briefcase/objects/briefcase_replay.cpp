/*
 * Carries out briefcase commands against a repository, one ExecuteCommand call each: it makes
 * entries, settles templates and stores fields, pages, streams and annotations. Commands take
 * their data from the shared command_ record, which also holds the open pages, stream and
 * annotation page between calls, so an opening command has to come before those that use what it
 * opened. A failed library call is recorded and ends only its own command. Document ids kept
 * beside the record track content not yet known to be complete, and the destructor deletes the
 * documents left in that state.
 */
#include "briefcase/briefcase_replay.h"

#include <algorithm>
#include <cstring>

#include "briefcase/briefcase_templates.h"
#include "wire/package_format.h"
#include "wire/package_annotation.h"
#include "content/annotation.h"
#include "metadata/wire_ids.h"
#include "objbase.h"
#include "wire/com_errors.h"
#include "wire/path_names.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"
#include "server/database.h"

namespace repoclient {

using namespace metadata_ids;

namespace {

// A failed call into a library object: recorded, the command counts as
// done (see the header).
struct CallFailure {
  HRESULT code;
};

// Raises a failure as CallFailure, which ExecuteCommand records and does not pass on. Use it where
// a failure should cost only the current command; a plain HRESULT thrown elsewhere is not caught
// there.
void Check(HRESULT hr) {
  if (FAILED(hr)) throw CallFailure{hr};
}

// A new object of one of the library's classes, through the COM runtime.
template <class I>
CComPtr<I> Make(REFCLSID clsid) {
  CComPtr<I> object;
  ThrowIfFailed(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, hv_uuidof<I>(), reinterpret_cast<void**>(&object)));
  return object;
}

template <class I>
CComPtr<I> As(IUnknown* object) {
  CComPtr<I> typed;
  if (object == nullptr || FAILED(object->QueryInterface(hv_uuidof<I>(), reinterpret_cast<void**>(&typed))))
    throw static_cast<HRESULT>(E_NOINTERFACE);
  return typed;
}

template <class I>
CComPtr<I> As(const VARIANT& v) {
  return As<I>(v.vt == VT_DISPATCH ? static_cast<IUnknown*>(v.pdispVal) : nullptr);
}

PropVal Text(ULONG id, const std::string& narrow) {
  CComBSTR wide;
  wide.Attach(package::AnsiToBstr(narrow));
  return PropVal(id, wide);
}

PropVal Long(ULONG id, LONG value) {
  PropVal v(id, kKindI4);
  v.value.vt = VT_I4;
  v.value.lVal = value;
  return v;
}

// Codes without a case of their own count as 'S'. AddTemplateCommand reads the letter back to
// decide on width and choice list, so a new letter has to be considered there too.
const wchar_t* LetterOf(int32_t typeCode) {
  switch (typeCode) {
    case 2: return L"I";
    case 3: return L"H";
    case 5: return L"D";
    case 6: return L"A";
    case 17: return L"L";
    default: return L"S";
  }
}


// The page flags' rotation (their two low bits); 0: no change.
LONG RotationOfFlags(uint32_t flags) {
  // Higher bits are masked off: flags 6 give index 2 and so DEGREES_180, flags 4 give index 0 and
  // no change.
  static constexpr LONG kDegrees[] = {0, DEGREES_270, DEGREES_180, DEGREES_90};
  return kDegrees[flags & 3];
}

bool IsBlackoutKind(uint8_t kind) { return IsPackageBlackout(kind); }

// A package text value holds its whole field, NUL padding included; the
// repository gets the text before the first NUL.
CComVariant StoredValue(const CComVariant& value) {
  if (value.vt != VT_BSTR) return value;
  // Example: a value of length 8 holding "Smith" and three NULs stops at end 5 and gives a
  // five-character string. Without a NUL the value goes back as it is, and a leading NUL gives an
  // empty string.
  UINT length = SysStringLen(value.bstrVal);
  UINT end = 0;
  while (end < length && value.bstrVal[end] != L'\0') ++end;
  if (end == length) return value;
  CComVariant trimmed;
  trimmed.vt = VT_BSTR;
  trimmed.bstrVal = SysAllocStringLen(value.bstrVal, end);
  if (trimmed.bstrVal == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return trimmed;
}


// ---- annotation members by name ----

// The annotation kinds' own interfaces are reached through IDispatch, by
// member name: a kind served only by the common annotation class has none
// of them, and gets its values through that class instead.
DISPID MemberId(IDispatch* object, const wchar_t* name) {
  // A name the object does not know is an answer here, not an error: AddAnnotationCommand probes
  // with it, while PutMember and ObjectMember turn it into DISP_E_UNKNOWNNAME.
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return DISPID_UNKNOWN;
  return id;
}

// The VARIANT is a shallow copy and is not cleared here: the caller's CComVariant still owns the
// string or array and must live until the call returns.
void PutMember(IDispatch* object, const wchar_t* name, VARIANT value) {
  DISPID id = MemberId(object, name);
  if (id == DISPID_UNKNOWN) throw static_cast<HRESULT>(DISP_E_UNKNOWNNAME);
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{&value, &put, 1, 1};
  Check(object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr));
}

CComPtr<IDispatch> ObjectMember(IDispatch* object, const wchar_t* name) {
  DISPID id = MemberId(object, name);
  if (id == DISPID_UNKNOWN) throw static_cast<HRESULT>(DISP_E_UNKNOWNNAME);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  CComVariant result;
  // The call allows both a property read and a method call, since the same helper fetches Position
  // and calls AddRectangle.
  Check(object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET | DISPATCH_METHOD, &none, &result,
                       nullptr, nullptr));
  if (result.vt != VT_DISPATCH || result.pdispVal == nullptr) throw static_cast<HRESULT>(E_NOINTERFACE);
  return result.pdispVal;
}

CComVariant LongValue(LONG v) { return CComVariant(v); }

void SetRectangle(IDispatch* rectangleObject, LONG left, LONG top, LONG right, LONG bottom) {
  CComPtr<IHVRectangle> rectangle = As<IHVRectangle>(rectangleObject);
  Check(rectangle->put_Left(left));
  Check(rectangle->put_Top(top));
  Check(rectangle->put_Right(right));
  Check(rectangle->put_Bottom(bottom));
}

}  // namespace

bool HVBriefcaseReplay::NameLess::operator()(const CComBSTR& a, const CComBSTR& b) const {
  // VARCMP_LT is 0, not a negative number as with strcmp, so the result has to be compared with
  // the constant. With flags 0 the comparison keeps upper and lower case apart.
  return VarBstrCmp(a, b, LOCALE_USER_DEFAULT, 0) == VARCMP_LT;
}

HVBriefcaseReplay::HVBriefcaseReplay() { TraceA("HVBriefcaseReplay::HVBriefcaseReplay"); }

HVBriefcaseReplay::~HVBriefcaseReplay() {
  TraceA("HVBriefcaseReplay::~HVBriefcaseReplay");
  // This has to run first: it tells from the held pages and stream which documents are unfinished,
  // and the lines below release both.
  DiscardIncompleteDocuments(!ReaderFinished());
  // Streams, pages and the annotation page go before the repository.
  command_.stream.Release();
  command_.annotationPage.Release();
  command_.pages.Release();
}

// Deletes documents that must not stay. One whose blackouts are not yet stored goes in either
// case, the others only when the exchange failed. The set keeps a document named by two fields
// from being deleted twice: with pages and file both open on 42 and the other ids 0, it holds 0
// and 42, and one delete follows.
void HVBriefcaseReplay::DiscardIncompleteDocuments(bool failed) {
  std::set<int32_t> incomplete{unredactedDocument_};
  if (failed) {
    // The document being written when the exchange ended, and the one
    // whose record was not yet found whole.
    incomplete.insert(uncheckedDocument_);
    if (command_.pages) incomplete.insert(pagesDocument_);
    if (command_.stream) incomplete.insert(fileDocument_);
  }
  uncheckedDocument_ = 0;
  unredactedDocument_ = 0;
  for (int32_t document : incomplete) {
    if (document <= 0) continue;
    HRESULT hr = DiscardDocument(document);
    if (FAILED(hr)) RecordError(hr);
  }
}

// Takes the id by value, so a caller may pass unredactedDocument_ itself although it is cleared at
// once. The held objects are released before the delete, and until something is opened again,
// page, stream and annotation commands find null pointers and return. Errors are returned, not
// thrown, and the callers record them.
HRESULT HVBriefcaseReplay::DiscardDocument(int32_t documentId) {
  unredactedDocument_ = 0;
  command_.annotationState = false;
  command_.stream.Release();
  command_.annotationPage.Release();
  command_.pages.Release();
  if (!repository_) return E_UNEXPECTED;
  CComPtr<IDispatch> entry;
  HRESULT hr = repository_->GetEntryByID(documentId, &entry);
  if (FAILED(hr)) return hr;
  CComQIPtr<IHVEntry> typed(entry);
  if (!typed) return E_NOINTERFACE;
  return typed->Delete();
}

void HVBriefcaseReplay::ExecuteCommand(int32_t code) {
  // A command after a document's content means the reader went on past
  // that record's checksum: the document is whole.
  if (code != kCommandClosePages && code != kCommandCloseStream) uncheckedDocument_ = 0;
  try {
    switch (code) {
      case kCommandCreateEntry: CreateEntryCommand(); break;
      case kCommandCreateShortcut: CreateShortcutCommand(); break;
      case kCommandApplyTemplateMatches: ApplyTemplateMatchesCommand(); break;
      case kCommandAddTemplate: AddTemplateCommand(); break;
      case kCommandLoadRepositoryTemplates: LoadRepositoryTemplatesCommand(); break;
      case kCommandDeleteEntry: DeleteEntryCommand(); break;
      case kCommandSetEntryFields: SetEntryFieldsCommand(); break;
      case kCommandOpenPages: OpenPagesCommand(); break;
      case kCommandIsPageTextEmpty: IsPageTextEmptyCommand(); break;
      case kCommandSetWordLocations: SetWordLocationsCommand(); break;
      case kCommandMoveEntry: MoveEntryCommand(); break;
      case kCommandCreateElectronicFile: CreateElectronicFileCommand(); break;
      case kCommandWriteChunk: WriteChunkCommand(); break;
      case kCommandCreatePage: CreatePageCommand(); break;
      case kCommandSetPageRotation: SetPageRotationCommand(); break;
      case kCommandOpenImageStream: OpenStreamCommand(true); break;
      case kCommandOpenTextStream: OpenStreamCommand(false); break;
      case kCommandBeginAnnotations: BeginAnnotationsCommand(); break;
      case kCommandAddAnnotation: AddAnnotationCommand(); break;
      case kCommandEndAnnotations: EndAnnotationsCommand(); break;
      case kCommandClosePages:
        // The pages are done but the record is not yet known to be whole, so the id moves to
        // uncheckedDocument_ until the next command arrives. If the exchange fails before that,
        // the document is deleted.
        uncheckedDocument_ = pagesDocument_;
        pagesDocument_ = 0;
        HVBriefcaseInput::ExecuteCommand(code);
        break;
      case kCommandCloseStream: CloseStreamCommand(); break;
      default: HVBriefcaseInput::ExecuteCommand(code); break;
    }
  } catch (const CallFailure& failure) {
    // Only CallFailure stops here. Plain HRESULTs, such as the E_NOINTERFACE from As, pass through
    // to the caller and are not recorded by this handler.
    RecordError(failure.code);
  }
}

CComPtr<IDispatch> HVBriefcaseReplay::EntryById(int32_t id) {
  if (!repository_) throw kHrNotIdentified;
  CComPtr<IDispatch> entry;
  Check(repository_->GetEntryByID(id, &entry));
  return entry;
}

// ---- entries ----

void HVBriefcaseReplay::CreateEntryCommand() {
  // An entry that cannot be made is -1 to the reader, never the id an
  // earlier entry left in the record.
  command_.newId = -1;
  TrimTrailingWhitespace(&command_.entryName.m_str);
  CComPtr<IHVEntry> entry;
  if (command_.kind == 'A') {
    entry = Make<IHVEntry>(CLSID_HVFolder);
    Check(As<IHVFolder>(entry)->Create(command_.entryName, importFolder_, VARIANT_TRUE));
  } else {
    entry = Make<IHVEntry>(CLSID_HVDocument);
    Check(As<IHVDocument>(entry)->Create(command_.entryName, importFolder_, targetVolume_, VARIANT_TRUE));
  }
  command_.entryName.Empty();
  LONG id = 0;
  // Id and name are both read back from the entry before newId is set, so a failure in either
  // leaves -1. The record then carries the name as the entry reports it after Create.
  Check(entry->get_ID(&id));
  CComBSTR name;
  Check(entry->get_Name(&name));
  command_.newId = id;
  command_.entryName.Attach(name.Detach());
}

void HVBriefcaseReplay::CreateShortcutCommand() {
  command_.newId = -1;
  // -1 means that there is no entry to link to; the reader then gets -1 for the shortcut as well.
  if (command_.linkedEntryId == -1) return;
  CComPtr<IHVEntry> target = As<IHVEntry>(EntryById(command_.linkedEntryId));
  CComBSTR name;
  Check(target->get_Name(&name));
  CComPtr<IHVShortcut> shortcut = Make<IHVShortcut>(CLSID_HVShortcut);
  Check(shortcut->Create(name, importFolder_, target, VARIANT_TRUE));
  LONG id = 0;
  Check(shortcut->get_ID(&id));
  command_.newId = id;
}

void HVBriefcaseReplay::DeleteEntryCommand() {
  if (command_.entryToDelete == -1) return;
  CComPtr<IHVEntry> entry = As<IHVEntry>(EntryById(command_.entryToDelete));
  Check(entry->LockObject(LOCK_TYPE_WRITE));
  Check(entry->Delete());
}

void HVBriefcaseReplay::MoveEntryCommand() {
  CComBSTR name;
  // The name leaves the record before the early return below, so a skipped move cannot hand it on
  // to the next one.
  name.Attach(command_.newName.Detach());
  if (command_.entryToMove == -1 || command_.targetFolder == -1) return;
  CComPtr<IDispatch> folderEntry = EntryById(command_.targetFolder);
  CComQIPtr<IHVFolder> folder(folderEntry);
  CComPtr<IHVEntry> entry = As<IHVEntry>(EntryById(command_.entryToMove));
  if (name.Length() > 0) Check(entry->put_Name(name));
  Check(entry->Move(folder, VARIANT_TRUE));
}

// ---- templates and field data ----

void HVBriefcaseReplay::LoadRepositoryTemplatesCommand() {
  if (!repository_) throw kHrNotIdentified;
  CComPtr<IDispatch> all;
  Check(repository_->GetAllTemplates(&all));
  CComPtr<IHVCollection> list = As<IHVCollection>(all);
  LONG count = 0;
  Check(list->get_Count(&count));
  // The collection counts from 1. The list is handed to each template made by AddTemplateCommand,
  // so templates added before this command are made without these entries.
  for (LONG i = 1; i <= count; ++i) {
    CComVariant item;
    Check(list->get_Item(i, &item));
    repositoryTemplates_.push_back(As<IHVTemplate>(item));
  }
}

// Rebuilds the record as a property tree, a pset with id, name and one row per field, and lets
// CreateForDispatch make the template from it. The template then waits in matchTemplates_ for
// ApplyTemplateMatchesCommand and SetEntryFieldsCommand.
void HVBriefcaseReplay::AddTemplateCommand() {
  const BriefcaseTemplateRecord& record = *command_.templateRecord;
  PropVal pset(kPset, kKindElement);
  pset.AddChild(Long(kId, record.id));
  pset.AddChild(Text(kName, record.name));
  PropVal properties(kProperties, kKindElement);
  for (const BriefcaseFieldRecord& field : record.fields) {
    PropVal prop(kProp, kKindElement);
    // A field row is known by its name, an attribute of the row.
    prop.AddProperty(Text(kName, field.name));
    const wchar_t* letter = LetterOf(field.typeCode);
    CComBSTR letterText(letter);
    prop.AddChild(PropVal(kPropType, letterText));
    // Text fields are sent one shorter than their dataWidth: an 'S' field of width 41 gets a
    // maximum of 40, while an 'I' field of width 2 keeps 2.
    bool text = letter[0] == L'S' || letter[0] == L'L';
    prop.AddChild(Long(kMaxLength, static_cast<LONG>(field.dataWidth) - (text ? 1 : 0)));
    // An 'L' field gets a list even if it is empty, other fields only if they have choices. The
    // default value is sent only along with a list.
    if (letter[0] == L'L' || !field.choices.empty()) {
      PropVal list(kList, kKindElement);
      for (const std::string& choice : field.choices) list.AddChild(Text(kV, choice));
      prop.AddChild(std::move(list));
      if (!field.defaultValue.empty()) prop.AddChild(Text(kDef, field.defaultValue));
    }
    properties.AddChild(std::move(prop));
  }
  pset.AddChild(std::move(properties));
  PropVal::List tree;
  tree.push_back(std::move(pset));
  // The template takes the repository object's connection.
  CHVDatabase* connection = CHVDatabase::FromDispatch(repository_);
  if (connection == nullptr) throw kHrNotIdentified;
  CComPtr<IDispatch> made =
      CHVBriefcaseTemplate::CreateForDispatch(*connection, tree, nullptr, repositoryTemplates_, true);
  CComPtr<IHVBriefcaseTemplate> briefcaseTemplate = As<IHVBriefcaseTemplate>(made);
  CComBSTR name;
  Check(briefcaseTemplate->get_Name(&name));
  // The first template of a name wins. A second one is dropped with its fields, and an entry whose
  // record id belongs to no kept template gets no field data.
  if (!registeredNames_.insert(name).second) return;
  matchTemplates_.emplace_back(made.p);
  LONG count = 0;
  if (FAILED(briefcaseTemplate->get_Count(&count))) count = 0;
  for (LONG i = 1; i <= count; ++i) {
    CComPtr<IDispatch> field;
    if (SUCCEEDED(briefcaseTemplate->get_Item(i, &field))) matchFields_.emplace_back(field.p);
  }
}

// Makes a repository field from the briefcase field at a 1-based position. Name, type, size,
// choices and database are read before Create runs, so a failed read leaves no half-made field in
// the repository.
CComPtr<IHVTemplateField> CreateFieldForBriefcaseField(IHVBriefcaseTemplate* briefcaseTemplate, LONG position) {
  CComPtr<IDispatch> item;
  Check(briefcaseTemplate->get_Item(position, &item));
  CComPtr<IHVBriefcaseTemplateField> source = As<IHVBriefcaseTemplateField>(item);
  CComBSTR name;
  Field_Type type{};
  LONG size = 0, count = 0;
  Check(source->get_Name(&name));
  Check(source->get_Type(&type));
  Check(source->get_Size(&size));
  Check(source->get_Count(&count));
  std::vector<CComBSTR> choices;
  for (LONG i = 1; i <= count; ++i) {
    CComBSTR choice;
    Check(source->get_Item(i, &choice));
    choices.push_back(std::move(choice));
  }
  CComPtr<IDispatch> database;
  Check(briefcaseTemplate->get_Database(&database));
  CComPtr<IHVDatabase> repository = As<IHVDatabase>(database);
  CComPtr<IHVTemplateField> field = Make<IHVTemplateField>(CLSID_HVTemplateField);
  field->put_Size(size);
  TrimTrailingWhitespace(&name.m_str);
  Check(field->Create(repository, name, type, VARIANT_TRUE));
  for (LONG i = 1; i <= static_cast<LONG>(choices.size()); ++i) Check(field->put_Item(i, choices[i - 1]));
  field->Update();
  return field;
}

// Settles the action of each template and its fields, then makes what is missing. The order
// matters: fields first inherit the template's action, then new fields are made, then a new
// template is put together from the matched fields. What was created ends up as a MATCH, the one
// field action under which SetEntryFieldsCommand writes values.
void HVBriefcaseReplay::ApplyTemplateMatchesCommand() {
  for (const CComVariant& entry : matchTemplates_) {
    CComPtr<IHVBriefcaseTemplate> briefcaseTemplate = As<IHVBriefcaseTemplate>(entry);
    Briefcase_Property_Action action{};
    Check(briefcaseTemplate->get_Action(&action));
    // A template has nothing above it to follow, so it needs an action of its own. The upper bound
    // takes BRIEFCASE_PROPERTY_IGNORE_ALL_FIELD_DATA as the highest action; one numbered above it
    // would be refused.
    if (action == BRIEFCASE_PROPERTY_FOLLOW_TEMPLATE || action > BRIEFCASE_PROPERTY_IGNORE_ALL_FIELD_DATA ||
        action < 0)
      throw kHrInvalidTemplateMatch;
    CComPtr<IHVTemplate> match;
    if (action == BRIEFCASE_PROPERTY_MATCH) {
      CComPtr<IDispatch> matched;
      Check(briefcaseTemplate->get_MatchTemplate(&matched));
      match = CComQIPtr<IHVTemplate>(matched);
      if (!match) throw kHrInvalidTemplateMatch;
    }
    LONG count = 0;
    Check(briefcaseTemplate->get_Count(&count));
    auto fieldAt = [&](LONG i) {
      CComPtr<IDispatch> item;
      Check(briefcaseTemplate->get_Item(i, &item));
      return As<IHVBriefcaseTemplateField>(item);
    };
    for (LONG i = 1; i <= count && action != BRIEFCASE_PROPERTY_IGNORE_ENTRY; ++i) {
      CComPtr<IHVBriefcaseTemplateField> field = fieldAt(i);
      Briefcase_Property_Action fieldAction{};
      Check(field->get_Action(&fieldAction));
      switch (fieldAction) {
        case BRIEFCASE_PROPERTY_FOLLOW_TEMPLATE:
          field->put_Action(action);
          if (action == BRIEFCASE_PROPERTY_MATCH) {
            CComPtr<IDispatch> repositoryField;
            // Fields are paired by position: field 3 of the briefcase template goes with item 3 of
            // the matched template.
            Check(match->get_Item(i, &repositoryField));
            if (!CComQIPtr<IHVTemplateField>(repositoryField)) throw kHrInvalidTemplateMatch;
            field->put_MatchField(repositoryField);
          }
          break;
        case BRIEFCASE_PROPERTY_MATCH: {
          CComPtr<IDispatch> matched;
          Check(field->get_MatchField(&matched));
          if (!CComQIPtr<IHVTemplateField>(matched)) throw kHrInvalidTemplateMatch;
          break;
        }
        case BRIEFCASE_PROPERTY_CREATE:
        case BRIEFCASE_PROPERTY_IGNORE_PROPERTY: break;
        case BRIEFCASE_PROPERTY_IGNORE_ENTRY:
        case BRIEFCASE_PROPERTY_IGNORE_ALL_FIELD_DATA:
          // One field can decide for the whole template. After IGNORE_ENTRY the loop ends; after
          // IGNORE_ALL_FIELD_DATA it goes on, and later fields that follow the template inherit
          // the new action.
          action = fieldAction;
          briefcaseTemplate->put_Action(action);
          break;
        default: throw kHrInvalidTemplateMatch;
      }
    }
    if (action == BRIEFCASE_PROPERTY_IGNORE_ENTRY || action == BRIEFCASE_PROPERTY_IGNORE_ALL_FIELD_DATA) continue;
    for (LONG i = 1; i <= count; ++i) {
      CComPtr<IHVBriefcaseTemplateField> field = fieldAt(i);
      Briefcase_Property_Action fieldAction{};
      Check(field->get_Action(&fieldAction));
      if (fieldAction != BRIEFCASE_PROPERTY_CREATE) continue;
      CComPtr<IHVTemplateField> made = CreateFieldForBriefcaseField(briefcaseTemplate, i);
      // The new field becomes a match right away, so the template built below picks it up and a
      // later run of this command does not make it again.
      Check(field->put_Action(BRIEFCASE_PROPERTY_MATCH));
      Check(field->put_MatchField(made));
    }
    if (action != BRIEFCASE_PROPERTY_CREATE) continue;
    CComBSTR name;
    Check(briefcaseTemplate->get_Name(&name));
    TrimTrailingWhitespace(&name.m_str);
    CComPtr<IHVTemplate> made = Make<IHVTemplate>(CLSID_HVTemplate);
    Check(made->Create(repository_, name, VARIANT_TRUE));
    // k counts the fields added, apart from i, so ignored fields leave no gap: with fields 1 and 3
    // matched and 2 ignored, they become 1 and 2 of the new template.
    LONG k = 0;
    for (LONG i = 1; i <= count; ++i) {
      CComPtr<IHVBriefcaseTemplateField> field = fieldAt(i);
      Briefcase_Property_Action fieldAction{};
      Check(field->get_Action(&fieldAction));
      if (fieldAction != BRIEFCASE_PROPERTY_MATCH) continue;
      CComPtr<IDispatch> matched;
      Check(field->get_MatchField(&matched));
      if (!CComQIPtr<IHVTemplateField>(matched)) throw kHrInvalidTemplateMatch;
      Check(made->AddTemplateField(k + 1, matched));
      ++k;
    }
    Check(made->Update());
    Check(briefcaseTemplate->put_MatchTemplate(made));
    // Only a MATCH makes SetEntryFieldsCommand put the template on a document, so the finished
    // template is entered as one.
    briefcaseTemplate->put_Action(BRIEFCASE_PROPERTY_MATCH);
  }
}

// Expects the actions that ApplyTemplateMatchesCommand settled: a field still marked CREATE is
// passed over and its value is not stored.
void HVBriefcaseReplay::SetEntryFieldsCommand() {
  if (command_.entryForFields == -1) return;
  CComPtr<IHVBriefcaseTemplate> briefcaseTemplate;
  for (const CComVariant& entry : matchTemplates_) {
    CComPtr<IHVBriefcaseTemplate> candidate = As<IHVBriefcaseTemplate>(entry);
    LONG id = 0;
    Check(candidate->get_ID(&id));
    if (id == command_.templateRecord->id) {
      briefcaseTemplate = candidate;
      break;
    }
  }
  if (!briefcaseTemplate) return;
  Briefcase_Property_Action action{};
  Check(briefcaseTemplate->get_Action(&action));
  if (action == BRIEFCASE_PROPERTY_IGNORE_ENTRY) {
    if (command_.discard != nullptr) *command_.discard = true;
    return;
  }
  if (action == BRIEFCASE_PROPERTY_IGNORE_ALL_FIELD_DATA) return;
  CComPtr<IHVDocument> document = As<IHVDocument>(EntryById(command_.entryForFields));
  CComPtr<IDispatch> data;
  Check(document->get_FieldData(&data));
  CComPtr<IHVFieldData> fieldData = As<IHVFieldData>(data);
  if (action == BRIEFCASE_PROPERTY_MATCH) {
    CComPtr<IDispatch> matched;
    Check(briefcaseTemplate->get_MatchTemplate(&matched));
    Check(fieldData->LockObject(LOCK_TYPE_WRITE));
    if (matched) Check(fieldData->put_Template(matched));
  }
  LONG count = 0;
  Check(briefcaseTemplate->get_Count(&count));
  const std::vector<CComVariant>& values = *command_.values;
  for (LONG i = 1; i <= count; ++i) {
    CComPtr<IDispatch> item;
    Check(briefcaseTemplate->get_Item(i, &item));
    CComPtr<IHVBriefcaseTemplateField> field = As<IHVBriefcaseTemplateField>(item);
    Briefcase_Property_Action fieldAction{};
    Check(field->get_Action(&fieldAction));
    if (fieldAction != BRIEFCASE_PROPERTY_MATCH) continue;
    CComPtr<IDispatch> matched;
    Check(field->get_MatchField(&matched));
    CComQIPtr<IHVTemplateField> repositoryField(matched);
    if (!repositoryField) continue;
    // Values are numbered like the template's fields, ignored ones included: field 3 takes
    // values[2] even if field 2 is skipped. A matched field beyond the last value throws before
    // the Update below is reached.
    if (static_cast<size_t>(i) > values.size()) throw kHrIndexOutOfRange;
    CComBSTR name;
    Check(repositoryField->get_Name(&name));
    Check(fieldData->put_Field(name, StoredValue(values[static_cast<size_t>(i - 1)])));
  }
  Check(fieldData->Update());
}

// ---- pages and content ----

void HVBriefcaseReplay::OpenPagesCommand() {
  // Whatever was held goes first, so that the content of an entry that
  // was not made cannot reach the one opened before.
  command_.pages.Release();
  pagesDocument_ = 0;
  if (command_.documentId == -1) return;
  CComPtr<IHVDocument> document = As<IHVDocument>(EntryById(command_.documentId));
  CComPtr<IDispatch> pages;
  Check(document->get_Pages(&pages));
  command_.pages = As<IHVDocumentPages>(pages);
  // Noted before the lock is tried, so a document whose lock fails is still known as unfinished if
  // the exchange breaks off.
  pagesDocument_ = command_.documentId;
  Check(command_.pages->LockObject(LOCK_TYPE_WRITE));
}

// Callers must have checked command_.pages first, since it is used here without a test.
CComPtr<IHVPage> HVBriefcaseReplay::HeldPage(int32_t number) {
  CComPtr<IDispatch> page;
  Check(command_.pages->get_Item(number, &page));
  return As<IHVPage>(page);
}

void HVBriefcaseReplay::IsPageTextEmptyCommand() {
  // Without open pages, or when a call below fails, the reader is told that the text is empty.
  command_.textEmpty = true;
  if (!command_.pages) return;
  CComPtr<IDispatch> text;
  Check(HeldPage(command_.pageNumber)->get_Text(&text));
  VARIANT_BOOL empty = VARIANT_TRUE;
  Check(As<IHVText>(text)->get_IsEmpty(&empty));
  command_.textEmpty = empty != VARIANT_FALSE;
}

void HVBriefcaseReplay::SetWordLocationsCommand() {
  if (!command_.pages) return;
  CComPtr<IDispatch> locations;
  Check(HeldPage(command_.pageNumber)->get_WordLocations(&locations));
  CComPtr<IHVWordLocations> words = As<IHVWordLocations>(locations);
  for (const BriefcaseWordLocation& item : *command_.items) {
    CComPtr<IHVRectangle> rectangle = Make<IHVRectangle>(CLSID_HVRectangle);
    Check(rectangle->put_Left(item.left));
    Check(rectangle->put_Top(item.top));
    // The package gives width and height, the rectangle wants edges: left 100 and width 40 make
    // right 140.
    Check(rectangle->put_Right(static_cast<LONG>(item.left) + item.width));
    Check(rectangle->put_Bottom(static_cast<LONG>(item.top) + item.height));
    Check(words->AppendLocation(rectangle));
  }
  Check(words->Update());
}

void HVBriefcaseReplay::CreatePageCommand() {
  if (!command_.pages) return;
  CComPtr<IDispatch> page;
  Check(command_.pages->CreateNewPage(command_.pageNumber, &page));
}

void HVBriefcaseReplay::SetPageRotationCommand() {
  if (!command_.pages) return;
  LONG degrees = RotationOfFlags(command_.pageFlags);
  if (degrees == 0) return;
  CComPtr<IDispatch> image;
  Check(HeldPage(command_.pageNumber)->get_Image(&image));
  CComPtr<IHVImage> typed = As<IHVImage>(image);
  Check(typed->put_Rotation(static_cast<Rotation_Amount>(degrees)));
  Check(typed->Update());
}

void HVBriefcaseReplay::OpenStreamCommand(bool image) {
  command_.stream.Release();
  // 0 marks a page's stream: its document is tracked by pagesDocument_, and CloseStreamCommand
  // then leaves uncheckedDocument_ alone.
  fileDocument_ = 0;
  if (!command_.pages) return;
  CComPtr<IHVPage> page = HeldPage(command_.pageNumber);
  CComPtr<IDispatch> part, stream;
  if (image) {
    Check(page->get_Image(&part));
    Check(As<IHVImage>(part)->get_WriteStream(&stream));
  } else {
    Check(page->get_Text(&part));
    Check(As<IHVText>(part)->get_WriteStream(&stream));
  }
  command_.stream = As<IHVWriteStream>(stream);
  Check(command_.stream->Open(command_.streamLength));
}

void HVBriefcaseReplay::CreateElectronicFileCommand() {
  command_.stream.Release();
  fileDocument_ = 0;
  if (command_.documentId == -1) return;
  // While the stream is open, this id names the document to delete if the exchange fails;
  // CloseStreamCommand then moves it to uncheckedDocument_.
  fileDocument_ = command_.documentId;
  CComPtr<IHVDocument> document = As<IHVDocument>(EntryById(command_.documentId));
  CComPtr<IDispatch> file;
  Check(document->get_ElectFile(&file));
  CComPtr<IHVElectFile> typed = As<IHVElectFile>(file);
  Check(typed->LockObject(LOCK_TYPE_WRITE));
  Check(typed->put_Extension(command_.extension));
  Check(typed->put_MimeType(command_.mimeType));
  Check(typed->Update());
  CComPtr<IDispatch> stream;
  Check(typed->get_WriteStream(&stream));
  command_.stream = As<IHVWriteStream>(stream);
  Check(command_.stream->Open(command_.streamLength));
}

void HVBriefcaseReplay::CloseStreamCommand() {
  // Closed here rather than by the last release, which another holder of
  // the stream may delay and whose failure nobody would hear of.
  CComPtr<IHVWriteStream> stream;
  // Detach empties command_.stream before Close runs, so the record holds no stream even if Close
  // fails and throws. The document is marked as unchecked before that too.
  stream.Attach(command_.stream.Detach());
  if (fileDocument_ != 0) uncheckedDocument_ = fileDocument_;
  fileDocument_ = 0;
  if (stream) Check(stream->Close());
}

void HVBriefcaseReplay::WriteChunkCommand() {
  // Chunks for an entry that was not made, or for a document already discarded, are dropped here
  // without an error.
  if (!command_.stream) return;
  Check(command_.stream->Write(*command_.chunk));
}

// ---- annotations ----

void HVBriefcaseReplay::BeginAnnotationsCommand() {
  command_.annotationPage.Release();
  if (!command_.pages) return;
  // The page stays held so that the annotations gather on one object and EndAnnotationsCommand
  // stores them with a single Update.
  command_.annotationPage = HeldPage(command_.pageNumber);
}

void HVBriefcaseReplay::AddAnnotationCommand() {
  if (!command_.annotationPage) return;
  // The kind is the third byte of the tag. A kind whose type has no case below is skipped, and no
  // error is recorded.
  const uint8_t kind = command_.annotationTag[2];
  Annotation_Type type;
  switch (PackageAnnotationType(kind)) {
    case wireformat::ann::kStickyNote: type = ANN_STICKYNOTE; break;
    case wireformat::ann::kHighlight: type = ANN_HIGHLIGHT; break;
    case wireformat::ann::kBlackout: type = ANN_BLACKOUT; break;
    case wireformat::ann::kStamp: type = ANN_STAMP; break;
    default: return;
  }
  if (IsBlackoutKind(kind)) {
    // From here on the document keeps its page only once its blackouts
    // are stored.
    command_.annotationState = true;
    unredactedDocument_ = pagesDocument_;
  }
  // The values as the package gives them; every value read lies inside
  // the record's body.
  content::AnnotationRecord values;
  // An unreadable record costs only itself, unless it is a blackout: then the document is
  // discarded, since its page would otherwise show what the blackout was to cover.
  if (ReadPackageAnnotation(kind, command_.annotationBody, command_.annotationBodyLength, values) !=
      PackageAnnotationRead::kRead) {
    RecordError(kHrBriefcaseInvalid);
    if (IsBlackoutKind(kind)) {
      HRESULT hr = DiscardDocument(unredactedDocument_);
      if (FAILED(hr)) RecordError(hr);
    }
    return;
  }
  CComPtr<IDispatch> made;
  HRESULT hr = command_.annotationPage->AddAnnotation(type, &made);
  if (FAILED(hr)) {
    if (IsBlackoutKind(kind)) {
      HRESULT discarded = DiscardDocument(unredactedDocument_);
      if (FAILED(discarded)) RecordError(discarded);
    }
    throw CallFailure{hr};
  }
  // Kinds 3 and 4 take their shape from the rectangle list. With an empty list the annotation just
  // added has nothing to mark and is removed again.
  if ((kind == 3 || kind == 4) && values.rects.empty()) {
    Check(command_.annotationPage->RemoveAnnotation(made));
    return;
  }
  // One name is probed to tell two cases apart: if the object knows it, SetKindMembers sets the
  // values by name, and otherwise they go through CHVAnnotation.
  const wchar_t* probe = kind == 1 ? L"Position" : kind == 7 || kind == 21 ? L"Rectangle" : L"Start";
  if (MemberId(made, probe) != DISPID_UNKNOWN) {
    SetKindMembers(made, kind, values);
    return;
  }
  // The common annotation class: the values go to it as a whole.
  auto* annotation = dynamic_cast<content::CHVAnnotation*>(content::AnnotationImplOf(made));
  if (annotation == nullptr) throw static_cast<HRESULT>(E_NOINTERFACE);
  // The package's values are applied on top of the annotation's current record, and the merged
  // record then goes back in one call.
  content::AnnotationRecord current = annotation->Values();
  ApplyPackageAnnotation(kind, values, current);
  annotation->SetKindValues(current);
}

void HVBriefcaseReplay::SetKindMembers(IDispatch* made, uint8_t kind, const content::AnnotationRecord& values) {
  switch (kind) {
    case 1: {
      CComPtr<IDispatch> point = ObjectMember(made, L"Position");
      PutMember(point, L"x", LongValue(values.position.x));
      PutMember(point, L"y", LongValue(values.position.y));
      PutMember(made, L"Text", CComVariant(values.text.value_or(L"").c_str()));
      break;
    }
    case 3:
    case 4:
      PutMember(made, L"Color", LongValue(static_cast<LONG>(values.color)));
      for (const wireformat::AnnotationRect& r : values.rects)
        SetRectangle(ObjectMember(made, L"AddRectangle"), r.left, r.top, r.right, r.bottom);
      break;
    case 5:
    case 6:
      PutMember(made, L"Color", LongValue(static_cast<LONG>(values.color)));
      PutMember(made, L"Start", LongValue(values.start));
      PutMember(made, L"End", LongValue(values.end));
      break;
    default: {
      // Only left and top come from the package; right and bottom are sent as 0.
      SetRectangle(ObjectMember(made, L"Rectangle"), values.rect.left, values.rect.top, 0, 0);
      PutMember(made, L"Color", LongValue(static_cast<LONG>(values.color)));
      // A negative rotation is not sent.
      if (values.rotation >= 0) PutMember(made, L"Rotation", LongValue(values.rotation));
      CComVariant data;
      data.vt = VT_ARRAY | VT_UI1;
      data.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(values.bitmap.size()));
      if (data.parray == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
      void* bytes = nullptr;
      ThrowIfFailed(SafeArrayAccessData(data.parray, &bytes));
      if (!values.bitmap.empty()) std::memcpy(bytes, values.bitmap.data(), values.bitmap.size());
      // The array must be unlocked before it is handed on and later cleared: a SAFEARRAY that is
      // still locked cannot be destroyed.
      SafeArrayUnaccessData(data.parray);
      PutMember(made, L"Data", data);
      break;
    }
  }
}

// Stores the gathered annotations. Success clears unredactedDocument_; as long as that id is set,
// the destructor deletes the document even after a finished exchange.
void HVBriefcaseReplay::EndAnnotationsCommand() {
  if (!command_.annotationPage) return;
  HRESULT hr = command_.annotationPage->Update();
  if (SUCCEEDED(hr)) {
    command_.annotationState = false;
    unredactedDocument_ = 0;
    command_.annotationPage.Release();
    return;
  }
  if (command_.annotationState) {
    // The page is stored without its blackouts: the document goes.
    HRESULT discarded = DiscardDocument(unredactedDocument_ != 0 ? unredactedDocument_ : pagesDocument_);
    if (FAILED(discarded)) RecordError(discarded);
  }
  RecordError(hr);
  command_.annotationState = false;
  command_.annotationPage.Release();
}

}  // namespace repoclient
