// The advertisement over libavahi-client: one threaded poll (Avahi's own event loop thread),
// one client connected to avahi-daemon over the system bus, one entry group.
//
// The client runs in Avahi's no-fail mode: a daemon that is not there yet is waited for, and
// when the daemon goes away (restarted, upgraded) the client is made afresh and waits for it
// to come back, then publishes again. Only a system bus that cannot be reached at all fails
// the start.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include "daemon/mdns.hpp"

namespace corvane::daemon {

namespace {

class AvahiAdvertisement final : public Advertisement {
 public:
  AvahiAdvertisement(MDNSService svc, Logger log, HostNameFn onHost)
      : svc_(std::move(svc)),
        log_(std::move(log)),
        onHost_(std::move(onHost)),
        name_(svc_.instance) {}

  ~AvahiAdvertisement() override {
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    if (client_ != nullptr) avahi_client_free(client_);  // frees the entry group too
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    if (announced_) onHost_("");
  }

  Result<> start() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return refuse("could not make the avahi event loop");
    int err = 0;
    AvahiClient* c = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                      &onClient, this, &err);
    if (c == nullptr) {
      // Whatever the first callback made went with the client.
      client_ = nullptr;
      group_ = nullptr;
      return refuse(avahi_strerror(err));
    }
    client_ = c;
    if (avahi_threaded_poll_start(poll_) < 0) return refuse("could not start the avahi event loop");
    return {};
  }

 private:
  Result<> refuse(const std::string& why) {
    log_.warn("mdns: responder", {{"err", why}});
    return fail("mdns: responder: {}", why);
  }

  // Runs inside avahi_client_new for the first state, then on the poll thread.
  static void onClient(AvahiClient* c, AvahiClientState state, void* self) {
    static_cast<AvahiAdvertisement*>(self)->clientChanged(c, state);
  }
  static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    static_cast<AvahiAdvertisement*>(self)->groupChanged(g, state);
  }

  void clientChanged(AvahiClient* c, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        publish(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being changed; publish again once the daemon runs under the new one.
        if (group_ != nullptr) avahi_entry_group_reset(group_);
        announce("");
        break;
      case AVAHI_CLIENT_FAILURE:
        announce("");
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED && client_ == c) {
          // The daemon went away: its entry group went with it. A new client waits for the
          // daemon to return and publishes once it runs.
          log_.warn("mdns: responder stopped; waiting for avahi-daemon to return",
                    {{"err", avahi_strerror(avahi_client_errno(c))}});
          group_ = nullptr;
          client_ = nullptr;
          avahi_client_free(c);
          int err = 0;
          client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                     &onClient, this, &err);
          if (client_ == nullptr) log_.warn("mdns: responder", {{"err", avahi_strerror(err)}});
          break;
        }
        log_.warn("mdns: responder stopped", {{"err", avahi_strerror(avahi_client_errno(c))}});
        avahi_threaded_poll_quit(poll_);
        break;
      case AVAHI_CLIENT_CONNECTING:
        if (!waitingLogged_) {
          waitingLogged_ = true;
          log_.info("mdns: waiting for avahi-daemon");
        }
        break;
    }
  }

  void groupChanged(AvahiEntryGroup* g, AvahiEntryGroupState state) {
    AvahiClient* c = avahi_entry_group_get_client(g);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED: {
        const char* host = avahi_client_get_host_name_fqdn(c);
        announce(host != nullptr ? host : "");
        log_.info("mdns advertising",
                  {{"host", host != nullptr ? host : ""}, {"port", svc_.port}, {"name", name_}});
        break;
      }
      case AVAHI_ENTRY_GROUP_COLLISION:
        rename();
        publish(c);
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        log_.warn("mdns: register", {{"err", avahi_strerror(avahi_client_errno(c))}});
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  void rename() {
    char* alt = avahi_alternative_service_name(name_.c_str());
    log_.info("mdns: service name taken on the network; renamed", {{"name", alt}});
    name_ = alt;
    avahi_free(alt);
    if (group_ != nullptr) avahi_entry_group_reset(group_);
  }

  void publish(AvahiClient* c) {
    client_ = c;
    waitingLogged_ = false;
    if (group_ == nullptr) group_ = avahi_entry_group_new(c, &onGroup, this);
    if (group_ == nullptr) {
      log_.warn("mdns: register", {{"err", avahi_strerror(avahi_client_errno(c))}});
      return;
    }
    if (!avahi_entry_group_is_empty(group_)) return;
    for (;;) {
      AvahiStringList* txt = nullptr;
      for (auto it = svc_.txt.rbegin(); it != svc_.txt.rend(); ++it)
        txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
      // IPv4 only: the manager's sockets are IPv4.
      int r = avahi_entry_group_add_service_strlst(
          group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0), name_.c_str(),
          svc_.type.c_str(), nullptr, nullptr, svc_.port, txt);
      avahi_string_list_free(txt);
      if (r == AVAHI_ERR_COLLISION) {
        rename();
        continue;
      }
      if (r >= 0) r = avahi_entry_group_commit(group_);
      if (r < 0) log_.warn("mdns: register", {{"err", avahi_strerror(r)}});
      return;
    }
  }

  void announce(const std::string& host) {
    announced_ = !host.empty();
    onHost_(host);
  }

  MDNSService svc_;
  Logger log_;
  HostNameFn onHost_;
  std::string name_;  // the instance name as currently published
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  bool announced_ = false;
  bool waitingLogged_ = false;  // "waiting for avahi-daemon" is said once
};

}  // namespace

Result<std::unique_ptr<Advertisement>> advertise(MDNSService svc, Logger log, HostNameFn onHost) {
  auto a = std::make_unique<AvahiAdvertisement>(std::move(svc), std::move(log), std::move(onHost));
  if (auto r = a->start(); !r) return fail(r.error());
  return std::unique_ptr<Advertisement>(std::move(a));
}

}  // namespace corvane::daemon
