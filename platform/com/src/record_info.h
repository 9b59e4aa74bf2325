// Record information over a generated record description: IRecordInfo
// (the record's life cycle and field access) and the record's ITypeInfo,
// kept in the record's RuntimeSlot.
//
// Thread safety: the objects are immutable; records themselves are the
// caller's to guard.
#pragma once

#include "interface_runtime.h"

namespace hv::idl {

class RecordRuntime : public RuntimeState {
 public:
  explicit RecordRuntime(const RecordDesc& rec);
  ~RecordRuntime() override;
  IRecordInfo* record_info() const { return record_info_; }
  ITypeInfo* type_info() const { return type_info_.get(); }

 private:
  IRecordInfo* record_info_;
  TypeInfoPtr type_info_;
};

const RecordRuntime& RecordRuntimeOf(const RecordDesc& rec);

// Made in type_info.cpp.
TypeInfoPtr MakeRecordTypeInfo(const RecordDesc& rec);

}  // namespace hv::idl
