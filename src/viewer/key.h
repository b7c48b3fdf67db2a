#pragma once
// A controller key: lets a viewer in without the passcode once its public half is registered
// on the device. Both halves stay Base64 text in memory; they are decoded only where used
// (the session decodes Priv to sign and sends Pub exactly as stored).
#include <string>

namespace orvik::viewer {

struct Key {
  std::string Label;
  std::string Pub;   // Ed25519 public key, 32 bytes, padded standard Base64 (44 characters)
  std::string Priv;  // Ed25519 private key, seed then public key, 64 bytes, Base64 (88 characters)
};

}  // namespace orvik::viewer
