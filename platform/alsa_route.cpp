/*
 * Finds a synthesizer port on the ALSA sequencer, connects a port of our own to it and sends
 * channel messages through that connection, recording set-up messages on the way. A watcher thread
 * sleeps until announcements arrive and, once the connection is gone and a new port may have come,
 * repeats the choice and replays the record. Sends and reconnections share one mutex, so they
 * never interleave.
 */
#include "platform/alsa_route.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/sequencer_event.h"

namespace {

using ClientInfo = std::unique_ptr<snd_seq_client_info_t, decltype(&snd_seq_client_info_free)>;
using PortInfo = std::unique_ptr<snd_seq_port_info_t, decltype(&snd_seq_port_info_free)>;
using Subscription =
    std::unique_ptr<snd_seq_port_subscribe_t, decltype(&snd_seq_port_subscribe_free)>;

ClientInfo NewClientInfo() {
  snd_seq_client_info_t* info = nullptr;
  snd_seq_client_info_malloc(&info);
  return ClientInfo(info, &snd_seq_client_info_free);
}

PortInfo NewPortInfo() {
  snd_seq_port_info_t* info = nullptr;
  snd_seq_port_info_malloc(&info);
  return PortInfo(info, &snd_seq_port_info_free);
}

std::vector<SequencerPort> ListPorts(snd_seq_t* sequencer) {
  std::vector<SequencerPort> ports;
  const ClientInfo client = NewClientInfo();
  const PortInfo port = NewPortInfo();
  if (!client || !port) {
    return ports;
  }
  // The queries return the next id above the one set, so starting from -1 takes in client 0, and
  // likewise port 0 of each client.
  snd_seq_client_info_set_client(client.get(), -1);
  while (snd_seq_query_next_client(sequencer, client.get()) >= 0) {
    const int clientId = snd_seq_client_info_get_client(client.get());
    snd_seq_port_info_set_client(port.get(), clientId);
    snd_seq_port_info_set_port(port.get(), -1);
    while (snd_seq_query_next_port(sequencer, port.get()) >= 0) {
      ports.push_back(
          {clientId, snd_seq_port_info_get_port(port.get()), snd_seq_port_info_get_type(port.get()),
           snd_seq_port_info_get_capability(port.get()), snd_seq_port_info_get_name(port.get())});
    }
  }
  return ports;
}

}  // namespace

// A departure is left out, as it offers nothing to connect to; so is a subscription, so our own
// connecting sets off no further attempt.
bool MayBringASynthesizer(int eventType) {
  switch (eventType) {
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_CHANGE:
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_CHANGE:
      return true;
    default:
      return false;
  }
}

AlsaRoute::AlsaRoute(snd_seq_t* sequencer, std::optional<std::string> requested)
    : sequencer_(sequencer), requested_(std::move(requested)) {}

std::unique_ptr<AlsaRoute> AlsaRoute::Open() {
  snd_seq_t* sequencer = nullptr;
  if (snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
    return nullptr;
  }
  snd_seq_set_client_name(sequencer, "velmora");
  // The port the user names, as for the ALSA MIDI tools, before the automatic choice.
  const char* requested = std::getenv("ALSA_OUTPUT_PORTS");
  // The route owns the handle from here, so the early return below closes it through the
  // destructor, which skips whatever was not yet created.
  std::unique_ptr<AlsaRoute> route(
      new AlsaRoute(sequencer, requested ? std::optional<std::string>(requested) : std::nullopt));
  route->port_ = snd_seq_create_simple_port(
      sequencer, "velmora out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (route->port_ < 0 || !route->ConnectToChosenPort()) {
    return nullptr;
  }

  // Without the announcements (or the thread) the route plays on; it only cannot reconnect. The
  // listening port takes no subscriptions from others, so no one chooses it as an output.
  route->listener_ = snd_seq_create_simple_port(sequencer, "velmora announcements",
                                                SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                SND_SEQ_PORT_TYPE_APPLICATION);
  int stop[2] = {-1, -1};
  if (route->listener_ >= 0 &&
      snd_seq_connect_from(sequencer, route->listener_, SND_SEQ_CLIENT_SYSTEM,
                           SND_SEQ_PORT_SYSTEM_ANNOUNCE) >= 0 &&
      pipe2(stop, O_CLOEXEC) == 0) {
    route->stopRead_ = stop[0];
    route->stopWrite_ = stop[1];
    route->watcher_ = std::thread(&AlsaRoute::Watch, route.get());
  }
  return route;
}

// The byte in the pipe wakes the watcher from its endless poll. Joining comes before closing the
// descriptors, ports and handle, since the watcher may still be using them.
AlsaRoute::~AlsaRoute() {
  if (watcher_.joinable()) {
    const char stop = 0;
    [[maybe_unused]] const ssize_t written = write(stopWrite_, &stop, 1);
    watcher_.join();
  }
  for (const int fd : {stopRead_, stopWrite_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  for (const int port : {listener_, port_}) {
    if (port >= 0) {
      snd_seq_delete_simple_port(sequencer_, port);
    }
  }
  snd_seq_close(sequencer_);
}

void AlsaRoute::Send(const ChannelMessage& message) {
  const std::lock_guard lock(mutex_);
  if (finished_) {
    return;
  }
  // Recorded even while no synthesizer is connected, so that one arriving later is given the
  // current volumes and programs.
  NoteSetUp(setUp_, message);
  Output(message);
}

// One lock covers the whole batch and the flag, so no other message gets between them. The record
// is not updated, because once the flag is set it is never replayed.
void AlsaRoute::SendLast(const std::vector<ChannelMessage>& messages) {
  const std::lock_guard lock(mutex_);
  if (finished_) {
    return;
  }
  for (const ChannelMessage& message : messages) {
    Output(message);
  }
  finished_ = true;
}

void AlsaRoute::Output(const ChannelMessage& message) {
  // With no synthesizer connected the event has no subscriber and goes nowhere at once.
  std::optional<snd_seq_event_t> event = ToSequencerEvent(message, port_);
  // Direct output bypasses the library's output buffer, so no drain call is needed.
  if (event) {
    snd_seq_event_output_direct(sequencer_, &*event);
  }
}

bool AlsaRoute::ConnectToChosenPort() {
  // Client names are looked up anew each time, as the clients may have come and gone.
  const std::optional<SequencerAddress> synth = ChooseOutputPort(
      ListPorts(sequencer_), snd_seq_client_id(sequencer_),
      requested_ ? std::optional(ParsePortList(sequencer_, *requested_)) : std::nullopt);
  if (!synth || snd_seq_connect_to(sequencer_, port_, synth->client, synth->port) < 0) {
    return false;
  }
  // Changed only on success, so after a failed attempt StillConnected still asks about the lost
  // port and a later announcement can try again.
  synth_ = synth;
  return true;
}

// Asks the sequencer whether the subscription from our port to synth_ still exists. Announcements
// also come for unrelated clients, and connecting on those could add a second synthesizer beside
// the first.
bool AlsaRoute::StillConnected() const {
  if (!synth_) {
    return false;
  }
  snd_seq_port_subscribe_t* raw = nullptr;
  if (snd_seq_port_subscribe_malloc(&raw) < 0) {
    return true;  // cannot tell: leave the connection be
  }
  const Subscription subscription(raw, &snd_seq_port_subscribe_free);
  const snd_seq_addr_t sender{static_cast<unsigned char>(snd_seq_client_id(sequencer_)),
                              static_cast<unsigned char>(port_)};
  const snd_seq_addr_t destination{static_cast<unsigned char>(synth_->client),
                                   static_cast<unsigned char>(synth_->port)};
  snd_seq_port_subscribe_set_sender(subscription.get(), &sender);
  snd_seq_port_subscribe_set_dest(subscription.get(), &destination);
  return snd_seq_get_port_subscription(sequencer_, subscription.get()) == 0;
}

void AlsaRoute::Watch() {
  const int count = snd_seq_poll_descriptors_count(sequencer_, POLLIN);
  if (count <= 0) {
    return;
  }
  // One extra slot for the stop pipe, kept last: with 1 sequencer descriptor the vector holds 2,
  // and the error loop below looks at index 0 only.
  std::vector<pollfd> descriptors(static_cast<size_t>(count) + 1);
  snd_seq_poll_descriptors(sequencer_, descriptors.data(), static_cast<unsigned int>(count),
                           POLLIN);
  descriptors.back() = {stopRead_, POLLIN, 0};
  for (;;) {
    // Asleep until the sequencer announces something or the route closes: no polling.
    if (poll(descriptors.data(), descriptors.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (descriptors.back().revents != 0) {
      return;
    }
    for (size_t i = 0; i + 1 < descriptors.size(); ++i) {
      if ((descriptors[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return;  // the sequencer is gone; waiting on it again would only spin
      }
    }
    // Taken after the wait, not before, or Send would block while the watcher sleeps. Held through
    // the replay below, so no note reaches a new synthesizer ahead of its set-up.
    const std::lock_guard lock(mutex_);
    // The first read has data (poll said so); the rest are only what it brought, so that no
    // read waits for more while the player waits for the lock.
    bool mayBring = false;
    do {
      snd_seq_event_t* event = nullptr;
      if (snd_seq_event_input(sequencer_, &event) < 0 || event == nullptr) {
        break;
      }
      mayBring = mayBring || MayBringASynthesizer(event->type);
    } while (snd_seq_event_input_pending(sequencer_, 0) > 0);
    // After SendLast nothing reconnects. Otherwise, if channel 3 was last set to program 48, a
    // newly connected synthesizer gets that program before the next Send.
    if (mayBring && !finished_ && !StillConnected() && ConnectToChosenPort()) {
      for (const ChannelMessage& message : SetUpMessages(setUp_)) {
        Output(message);
      }
    }
  }
}
