/*
 * Loads and saves a node's identity as one JSON file in its state directory, with the private key
 * and token stored next to the addresses, control URL and hostname. loadIdentity reads the fields,
 * rebuilds the key pair from the private key and wipes the decoded copies. saveIdentity narrows
 * the directory's mode, writes the file with mode 0600 and wipes the text. loadOrCreateIdentity
 * falls back to a fresh, unsaved key pair only when loading fails with kNotExist.
 */
#include "privnet/identity.h"

#include <sys/stat.h>

#include "common/fs.h"
#include "common/json.h"

namespace tr::privnet {
namespace {

constexpr char kFileName[] = "identity.json";

}  // namespace

std::string identityPath(const std::string& stateDir) { return joinPath(stateDir, kFileName); }

Result<Identity> loadIdentity(const std::string& stateDir) {
  std::string path = identityPath(stateDir);
  auto text = readFile(path);
  // A read failure is passed on without being wrapped, so loadOrCreateIdentity can still test it
  // for kNotExist.
  if (!text.ok()) return text.error();
  auto doc = json::parse(*text);
  if (!doc.ok()) return wrap(doc.error(), "reading " + path);
  if (Error err = json::expectObject(*doc, "identity")) return wrap(err, "reading " + path);
  Identity id;
  std::string priv;
  // The load stops at the first field that fails to read. The stored publicKey is never read,
  // because the public key is derived from the private key below.
  for (Error err : {json::get(*doc, "privateKey", priv), json::get(*doc, "token", id.token),
                    json::get(*doc, "ipv4", id.ipv4), json::get(*doc, "ipv6", id.ipv6),
                    json::get(*doc, "controlURL", id.controlURL), json::get(*doc, "hostname", id.hostname)})
    if (err) return wrap(err, "reading " + path);
  auto key = keyFromText(priv);
  // The secret's text form is wiped as soon as it has been decoded, whether or not it parsed.
  wipe(priv.data(), priv.size());
  if (!key.ok()) return Error("reading " + path + ": invalid private key");
  auto kp = keyPairFrom(*key);
  wipe(key->data(), key->size());
  if (!kp.ok()) return Error("reading " + path + ": invalid private key");
  id.keys = *kp;
  return id;
}

Error saveIdentity(const std::string& stateDir, const Identity& id) {
  if (Error err = mkdirAll(stateDir, 0700)) return err;
  // The directory is the node's own; it may have been made wider by hand.
  if (::chmod(stateDir.c_str(), 0700) != 0) return sysError("chmod " + stateDir, errno);
  json::Writer w = json::Writer::object();
  w["privateKey"] = keyToText(id.keys.priv);
  w["publicKey"] = keyToText(id.keys.pub);
  w["token"] = id.token;
  w["ipv4"] = id.ipv4;
  w["ipv6"] = id.ipv6;
  w["controlURL"] = id.controlURL;
  w["hostname"] = id.hostname;
  std::string text = json::dump(w, 2) + "\n";
  Error err = writeFileAtomic(identityPath(stateDir), text, 0600);
  // The text holds the private key, so it is wiped whatever the outcome of the write.
  wipe(text.data(), text.size());
  return err;
}

Result<Identity> loadOrCreateIdentity(const std::string& stateDir) {
  auto id = loadIdentity(stateDir);
  // Any error other than a missing file, such as a damaged file, is returned rather than replaced
  // by new keys.
  if (id.ok() || !id.error().is(kNotExist)) return id;
  auto kp = generateKeyPair();
  if (!kp.ok()) return kp.error();
  // The token and addresses stay empty, which marks the node as not yet registered.
  Identity fresh;
  fresh.keys = *kp;
  return fresh;
}

}  // namespace tr::privnet
