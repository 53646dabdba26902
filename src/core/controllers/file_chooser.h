#pragma once

#include <optional>

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace velto {

// A file the operator picked, with its content loaded.
struct ChosenFile {
    QString name;  // without directory
    QByteArray content;
    QString path;  // full path, when the chooser knows it
};

// The platform's file chooser for one file; the desktop opens a dialog, tests answer directly.
class FileChooser {
public:
    virtual ~FileChooser() = default;
    // extensions without dot ("txt"); nothing when the operator cancelled.
    virtual QCoro::Task<std::optional<ChosenFile>> chooseFile(QStringList extensions) = 0;
    // Any file, by path only: its content is not read (an SSH identity file is a secret).
    virtual QCoro::Task<std::optional<QString>> choosePath() = 0;
};

}  // namespace velto
