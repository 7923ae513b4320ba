/*
 * Reads a feed's distances under its lock.
 */
#include "mesh/connected_peer.h"

namespace velkarin::mesh {

float ConnectedPeer::GetRemoteDistance() const {
  std::lock_guard guard(lock);
  return upstreamQuality.rootdistance();
}

float ConnectedPeer::GetLocalErrorOfSource() {
  std::lock_guard guard(lock);
  localErrorOfSource = ptpClient ? ptpClient->GetErrorOfSource() : kUnmeasuredDistance;
  return localErrorOfSource;
}

float ConnectedPeer::GetRemoteDistancePlusLocalErrorOfSource() {
  const float total = GetRemoteDistance() + GetLocalErrorOfSource();
  // Both getters lock for themselves and the mutex is not recursive, so it is taken here just to
  // store the sum.
  std::lock_guard guard(lock);
  totalRootDistance = total;
  return total;
}

}  // namespace velkarin::mesh
