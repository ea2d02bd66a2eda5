// Builds a signed run of key changes on top of an authority's head, with a checkpoint appended
// when the chain since the last one would grow too long.
#pragma once

#include <vector>

#include "vka/authority.h"

namespace hollin::vka {

class UpdateBuilder {
 public:
  // Holds a pointer to a: an Inform that replaces *a in place is seen by Finalize's head check.
  UpdateBuilder(const Authority* a, Signer signer);

  Error AddKey(const Key& key);
  Error RemoveKey(std::span<const uint8_t> keyID);
  Result<std::vector<AUM>> Finalize(Chonk& store);

 private:
  Error mkUpdate(AUM update);
  Error generateCheckpoint();

  const Authority* a_;
  Signer signer_;
  State state_;
  AUMHash parent_;
  std::vector<AUM> out_;
};

inline UpdateBuilder NewUpdater(const Authority& a, Signer signer = nullptr) {
  return UpdateBuilder(&a, std::move(signer));
}

// The result of checking a device-signing link, for display only.
struct DeeplinkValidationResult {
  bool IsValid = false;
  std::string Error;
  uint8_t Version = 0;
  std::string NodeKey;
  std::string VLPub;
  std::string DeviceName;
  std::string OSName;
  std::string EmailAddress;
  HOLLIN_RECORD(DeeplinkValidationResult, "vka.DeeplinkValidationResult", HOLLIN_FIELD(IsValid),
                HOLLIN_FIELD(Error), HOLLIN_FIELD(Version), HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(VLPub), HOLLIN_FIELD(DeviceName), HOLLIN_FIELD(OSName),
                HOLLIN_FIELD(EmailAddress))
};

// The link's HMAC is keyed with StateID1, which every member of the lock holds, over fields
// joined without separators: it authenticates neither the link's maker nor the field
// boundaries. The format is fixed by the links made elsewhere. No decision may rest on the
// result; it is shown to a person, who decides.
DeeplinkValidationResult ValidateDeeplink(const Authority& a, std::string_view url);
std::array<uint8_t, 32> generateHMAC(const Authority& a, std::string_view nk, std::string_view vp,
                                     std::string_view dn, std::string_view os, std::string_view em);

}  // namespace hollin::vka
