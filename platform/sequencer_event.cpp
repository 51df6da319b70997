/*
 * Fills in an event by the message's kind, then adds the source, destination and delivery that the
 * kinds share.
 */
#include "platform/sequencer_event.h"

std::optional<snd_seq_event_t> ToSequencerEvent(const ChannelMessage& message, int sourcePort) {
  // Zeroed first, since the macros below set only some of the fields.
  snd_seq_event_t event{};
  switch (message.kind) {
    case MessageKind::NOTE_ON:
      snd_seq_ev_set_noteon(&event, message.channel, message.data1, message.data2);
      break;
    case MessageKind::NOTE_OFF:
      snd_seq_ev_set_noteoff(&event, message.channel, message.data1, message.data2);
      break;
    case MessageKind::CONTROL_CHANGE:
      snd_seq_ev_set_controller(&event, message.channel, message.data1, message.data2);
      break;
    case MessageKind::PROGRAM_CHANGE:
      // A program change has one data byte, so data2 is not used.
      snd_seq_ev_set_pgmchange(&event, message.channel, message.data1);
      break;
    case MessageKind::OTHER:
      return std::nullopt;
  }
  snd_seq_ev_set_source(&event, sourcePort);
  snd_seq_ev_set_subs(&event);
  snd_seq_ev_set_direct(&event);
  return event;
}
