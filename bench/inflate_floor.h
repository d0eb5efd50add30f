// Floors under the ISA-L client on a ZRLE recording, above the bare inflate: the bare ISA-L
// bound's inflate of the same payloads, but with the stream first received from a replay server
// over loopback, and optionally with the output handed to another thread, as a client that draws
// on a thread of its own must. Nothing of RFB is parsed (each payload's place comes from the
// recording) and nothing is drawn, so the two tell how much of the distance between the client
// and the bare inflate the receive and the hand-over alone take on the machine of the run. They
// are measurements, not proven minimums: several runs are needed before a difference of a few
// per cent between them means anything.
#ifndef VNCDRIVE_BENCH_INFLATE_FLOOR_H
#define VNCDRIVE_BENCH_INFLATE_FLOOR_H

#include "bounds.h"
#include "recording.h"

// From connect until the server closes: receives into a copy of the stream, 64 KiB a call (the
// client's stream buffer; the client receives a payload that buffer does not hold in larger
// calls, straight into a buffer of its own), and inflates each ZRLE payload as soon as all of it
// is in. Without hand_over each payload's output goes to one buffer, reused. With it, the output
// goes to the next place in a 1 MiB ring and another thread reads every byte of it, spinning, so
// that no wake-up is counted; the ring starts over once that thread has read every earlier piece
// (the client's waits only for the room it needs). The hand-over is measured only where the
// process may run on two processors or more, as the client draws apart only there. bytes: the
// bytes inflated. ok with bytes 0 when the recording holds no ZRLE rectangle, the build has no
// ISA-L, or (with hand_over) the process has one processor.
bound_result time_recv_inflate_isal(const recording &rec, bool hand_over);

#endif
