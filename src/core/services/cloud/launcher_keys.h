#pragma once

#include <memory>
#include <string>

#include <QString>
#include <QTemporaryDir>

namespace velto {

// The login keys of the launcher that starts a multi-node collective inside the workload
// containers (mpirun over the containers' sshd on port 2222). A new pair is made for every
// deployment, never built in: the launcher's key (id_ed25519, id_ed25519.pub), the key the
// containers' sshd presents (host_key, host_key.pub), authorized_keys (the launcher's public
// key with "restrict": commands only, no forwarding, no terminal) and known_hosts (the host
// key for every node). The files are written 0600 into a private temporary directory and
// packed into one archive, the only form in which they leave this machine; the directory and
// everything in it is removed with the bundle. Nothing of it is logged.
struct LauncherKeyBundle {
    std::unique_ptr<QTemporaryDir> dir;
    QString archive;  // launcher-keys.tar inside dir

    static constexpr const char *kFiles[] = {"id_ed25519", "id_ed25519.pub", "host_key", "host_key.pub", "authorized_keys",
                                             "known_hosts"};
};

// Makes a bundle with ssh-keygen and tar; throws std::runtime_error (without key material)
// when either program is missing or fails.
LauncherKeyBundle makeLauncherKeyBundle();

}  // namespace velto
