#pragma once

#include <string>

namespace moxel::harness {

/// The environment setting that keeps a Cyclone DDS process on loopback:
/// no multicast, unicast discovery of the participants on 127.0.0.1.
inline const std::string cyclone_loopback =
    "CYCLONEDDS_URI=<CycloneDDS><Domain><General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</ParticipantIndex>"
    "<MaxAutoParticipantIndex>63</MaxAutoParticipantIndex><Peers><Peer address=\"127.0.0.1\"/></Peers>"
    "</Discovery></Domain></CycloneDDS>";

}  // namespace moxel::harness
