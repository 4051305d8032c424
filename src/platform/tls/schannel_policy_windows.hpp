#pragma once

// Windows only: what the Schannel client asks for and accepts, as decisions
// apart from the system calls, so that tests can put any system in front of them.

namespace qm::win {

// The build of Windows that runs the process (RtlGetVersion: unlike
// GetVersionEx it does not lie to programs without a manifest).
unsigned long windowsBuild();

// True under wine, whose Schannel differs from the system's in ways the
// client has to work around.
bool underWine();

// The protocols to offer (SP_PROT_* bits): TLS 1.2 always, TLS 1.3 only from
// build 20348 (Server 2022, Windows 11) on, where the system's TLS 1.3 is
// sound; earlier Windows 10 builds carry an experimental one that policy can
// switch on and that is broken.
unsigned long clientProtocols(unsigned long build);
// What this build offers on that Windows build: clientProtocols(build), with
// TLS 1.3 left out unless the build was made with QUILLMESH_SCHANNEL_TLS13.
unsigned long offeredProtocols(unsigned long build);

// The context requirements every handshake asks for (ISC_REQ_*).
unsigned long requestedContextFlags();
// Whether the attributes a finished handshake returned (ISC_RET_*) grant
// every requirement that keeps the stream sound: confidentiality, replay and
// sequence detection, a stream context, and buffers that Schannel allocates.
bool grantsRequestedAttributes(unsigned long attributes);

}  // namespace qm::win
