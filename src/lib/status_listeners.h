#pragma once

// Who hears a change of the dictation status: the cues and the ducking of other audio, then the
// pages and the pill.

#include "audio/capture.h"

namespace lirra {

// What a change of `armed` or `recording` means for the cues and other audio: the start cue and
// then the duck on the way in, the restore and then the stop cue on the way out.
void duck_and_cue(audio::Capture& capture);

// The listeners of the dictation status, in their order: the cues and the ducking, then the page
// event and the pill rule.
void listen_to_status(audio::Capture& capture);

}  // namespace lirra
