#pragma once

#include <QObject>
#include <QPointer>

namespace velto {

// Base of the page's controllers: a QObject that lives as long as the page and counts as no
// longer shown once the page is disposed. An operation takes a QPointer to its controller
// before its first co_await and checks `alive` after every one; once disposed it stops without
// touching state.
class Controller : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool isMounted() const { return m_mounted; }
    // Stops timers and releases waits; called by the page's dispose.
    virtual void dispose() { m_mounted = false; }

    template <typename T>
    static bool alive(const QPointer<T> &self) {
        return self && self->isMounted();
    }

private:
    bool m_mounted = true;
};

}  // namespace velto
