// The least a client could take for a ZRLE recording with ISA-L, below the bare inflate: the same
// payloads received from a replay server over loopback first, and optionally handed to another
// thread, as a client drawing on a thread of its own must. Nothing of RFB is parsed (each
// payload's place comes from the recording) and nothing is drawn, so these floors tell how much
// of the distance between the client and the bare inflate the receive and the hand-over alone
// take, on the machine of the run.
#ifndef VNCDRIVE_BENCH_INFLATE_FLOOR_H
#define VNCDRIVE_BENCH_INFLATE_FLOOR_H

#include "bounds.h"
#include "recording.h"

// From connect until the server closes: receives (64 KiB a call, like the client's stream buffer)
// into a copy of the stream and inflates each ZRLE payload as soon as all of it is in, with the
// bare ISA-L bound's stream and settings. With hand_over, each payload's output goes to the next
// place in a 1 MiB ring and another thread reads all of it, a piece as soon as it is made (the
// reader spins, so no wake-up is counted); else it goes to one buffer, reused. bytes: the bytes
// inflated. ok with bytes 0 when the recording holds no ZRLE rectangle or the build has no ISA-L.
bound_result time_recv_inflate_isal(const recording &rec, bool hand_over);

#endif
