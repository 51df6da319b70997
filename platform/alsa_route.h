#pragma once

#include <alsa/asoundlib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel_set_up.h"
#include "platform/port_choice.h"
#include "platform/short_message.h"

// Whether an announcement of the sequencer (the type of an event from its announcement port)
// may mean that a synthesizer port has come to take: a client or port that started or changed.
bool MayBringASynthesizer(int eventType);

// The route to a synthesizer already on the machine: our own output port, connected to the
// synthesizer's port through the ALSA sequencer. When that synthesizer goes away the route
// keeps taking messages, which then go nowhere; a thread listens to the sequencer's
// announcements and, when a port comes, connects to the one the same choice as at the start
// finds, then sends it every channel's set-up as the song set it (volume, program).
class AlsaRoute {
 public:
  // Nothing when there is no sequencer or no synthesizer port on it.
  static std::unique_ptr<AlsaRoute> Open();
  ~AlsaRoute();
  AlsaRoute(const AlsaRoute&) = delete;
  AlsaRoute& operator=(const AlsaRoute&) = delete;

  void Send(const ChannelMessage& message);
  // Sends `messages` and then nothing ever again, reconnections included.
  void SendLast(const std::vector<ChannelMessage>& messages);

 private:
  AlsaRoute(snd_seq_t* sequencer, std::optional<std::string> requested);

  bool ConnectToChosenPort();
  bool StillConnected() const;
  void Output(const ChannelMessage& message);
  void Watch();

  snd_seq_t* sequencer_;
  std::optional<std::string> requested_;  // ALSA_OUTPUT_PORTS, as at the start
  int port_ = -1;
  int listener_ = -1;  // hears the announcements
  std::optional<SequencerAddress> synth_;

  std::mutex mutex_;  // the sequencer handle is shared by the player's thread and the watcher
  ChannelSetUp setUp_;
  bool finished_ = false;

  int stopRead_ = -1;
  int stopWrite_ = -1;
  std::thread watcher_;
};
