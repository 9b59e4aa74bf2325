// The stand-in's automation object: what it registers in the
// running-object table under the client's class id.  It answers the
// members of the client's contract by dispid through IDispatch::Invoke,
// and two of its own that stand for what a user does in the client:
//   100 Select(VARIANT ids): the entries selected, an array of ids
//   101 ShowFolder(long id): the folder the client shows
//
// Thread safety: calls arrive on any thread; the state is shared under
// ClientState::mu.
#pragma once

#include "oaidl.h"

namespace desktopclient {

inline constexpr DISPID kSelectDispid = 100;
inline constexpr DISPID kShowFolderDispid = 101;

// A new object with one reference for the caller.
IDispatch* NewClientObject();

}  // namespace desktopclient
