#pragma once

#include <QObject>
#include <QPointer>

namespace velto {

// Base of the page's controllers: a QObject that lives as long as the page and counts as no
// longer active once the page is shut down. An operation takes a QPointer to its controller
// before its first co_await and checks `alive` after every one; once shut down it stops without
// touching state.
class Controller : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool isActive() const { return m_active; }
    // Stops timers and releases waits; called by the page's shutDown.
    virtual void shutDown() { m_active = false; }

    template <typename T>
    static bool alive(const QPointer<T> &self) {
        return self && self->isActive();
    }

private:
    bool m_active = true;
};

}  // namespace velto
