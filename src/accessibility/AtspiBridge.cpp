#include "accessibility/AtspiBridge.h"

#include "device/Diagnostics.h"

#include <systemd/sd-bus.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vtr4
{

    namespace
    {
        constexpr const char* accessiblePrefix = "/org/a11y/atspi/accessible";
        constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
        constexpr const char* nullPath = "/org/a11y/atspi/null";
        constexpr const char* cachePath = "/org/a11y/atspi/cache";

        constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
        constexpr const char* applicationInterface = "org.a11y.atspi.Application";
        constexpr const char* componentInterface = "org.a11y.atspi.Component";
        constexpr const char* actionInterface = "org.a11y.atspi.Action";
        constexpr const char* valueInterface = "org.a11y.atspi.Value";
        constexpr const char* cacheInterface = "org.a11y.atspi.Cache";
        constexpr const char* objectEvents = "org.a11y.atspi.Event.Object";
        constexpr const char* windowEvents = "org.a11y.atspi.Event.Window";

        // AT-SPI's role numbers and names (atspi-constants.h).
        struct Role
        {
            uint32_t number;
            const char* name;
        };

        constexpr Role roleApplication { 75, "application" };
        constexpr Role roleFrame { 23, "frame" };
        constexpr Role roleUnknown { 67, "unknown" };

        Role roleOf (const juce::AccessibilityHandler& handler)
        {
            using R = juce::AccessibilityRole;

            switch (handler.getRole())
            {
                case R::button:
                    return { 43, "push button" };
                case R::toggleButton:
                    return { 62, "toggle button" };
                case R::radioButton:
                    return { 44, "radio button" };
                case R::comboBox:
                    return { 11, "combo box" };
                case R::image:
                    return { 27, "image" };
                case R::slider:
                    return { 51, "slider" };
                case R::label:
                    return { 29, "label" };
                case R::staticText:
                    return { 116, "static" };
                case R::editableText:
                    return { 79, "entry" };
                case R::menuItem:
                    return handler.getCurrentState().isCheckable() ? Role { 8, "check menu item" } : Role { 35, "menu item" };
                case R::menuBar:
                    return { 34, "menu bar" };
                case R::popupMenu:
                    return { 33, "menu" };
                case R::table:
                    return { 55, "table" };
                case R::tableHeader:
                    return { 90, "table row" };
                case R::column:
                    return { 10, "column header" };
                case R::row:
                    return { 90, "table row" };
                case R::cell:
                    return { 56, "table cell" };
                case R::hyperlink:
                    return { 88, "link" };
                case R::list:
                    return { 31, "list" };
                case R::listItem:
                    return { 32, "list item" };
                case R::tree:
                    return { 65, "tree" };
                case R::treeItem:
                    return { 91, "tree item" };
                case R::progressBar:
                    return { 42, "progress bar" };
                case R::group:
                    return { 39, "panel" };
                case R::dialogWindow:
                    return { 16, "dialog" };
                case R::window:
                    // A window with a frame is what the desktop calls a frame.
                    return dynamic_cast<const juce::ResizableWindow*> (&handler.getComponent()) != nullptr ? roleFrame : Role { 69, "window" };
                case R::scrollBar:
                    return { 48, "scroll bar" };
                case R::tooltip:
                    return { 64, "tool tip" };
                case R::splashScreen:
                    return { 69, "window" };
                case R::ignored:
                case R::unspecified:
                default:
                    return roleUnknown;
            }
        }

        // AT-SPI's state numbers.
        enum State : uint32_t
        {
            active = 1,
            checked = 4,
            collapsed = 5,
            enabled = 8,
            expandable = 9,
            expanded = 10,
            focusable = 11,
            focused = 12,
            horizontal = 14,
            modal = 16,
            multiSelectable = 18,
            pressed = 20,
            resizable = 21,
            selectable = 22,
            selected = 23,
            sensitive = 24,
            showing = 25,
            vertical = 29,
            visible = 30,
            checkable = 41,
            readOnly = 43
        };

        // What the desktop calls the framework's actions, in the order they are offered.
        struct ActionName
        {
            juce::AccessibilityActionType type;
            const char* name;
        };

        constexpr ActionName actionNames[] = { { juce::AccessibilityActionType::press, "click" },
                                               { juce::AccessibilityActionType::toggle, "toggle" },
                                               { juce::AccessibilityActionType::showMenu, "showMenu" },
                                               { juce::AccessibilityActionType::focus, "focus" } };

        juce::String describe (int error, const sd_bus_error* busError)
        {
            if (busError != nullptr && sd_bus_error_is_set (busError) && busError->message != nullptr)
                return juce::String::fromUTF8 (busError->message);

            return juce::String::fromUTF8 (std::strerror (-error));
        }

        void debugLine (const juce::String& line)
        {
            if (diagnosticsEnabled())
                diagnosticLine ("Accessibility: " + line);
        }
    } // namespace

    //==============================================================================
    class AtspiBridge::Impl : private juce::FocusChangeListener,
                              private juce::ComponentListener,
                              private juce::MenuBarModel::Listener,
                              private juce::AsyncUpdater
    {
    public:
        /** One accessible object the bus knows: the application (id 0) or a
            component with a handler. The id stays with the component for its
            life, so a path never names another control. */
        struct Node;

        /** Hears a fader's value or a button's toggle state, from the user,
            the device or assistive technology alike. */
        struct ValueWatch : private juce::Value::Listener
        {
            enum class Kind
            {
                value,
                toggle,
                text
            };

            ValueWatch (Impl& o, int nodeId, Kind k, juce::Value& source) : owner (o),
                                                                            id (nodeId),
                                                                            kind (k)
            {
                value.referTo (source);
                value.addListener (this);
            }

            ~ValueWatch() override { value.removeListener (this); }

            void valueChanged (juce::Value&) override { owner.controlChanged (id, kind); }

            Impl& owner;
            int id;
            Kind kind;
            juce::Value value;
        };

        struct Node
        {
            Impl* owner = nullptr;
            int id = 0;
            juce::Component::SafePointer<juce::Component> component;
            juce::String lastName;
            bool lastChecked = false;
            std::unique_ptr<ValueWatch> watch;

            juce::AccessibilityHandler* handler() const
            {
                return component != nullptr ? component->getAccessibilityHandler() : nullptr;
            }
        };

        Impl() = default;

        ~Impl() override
        {
            cancelPendingUpdate();
            stopHearingFocus();

            for (auto& known : windows)
                if (known.window != nullptr)
                    known.window->removeComponentListener (this);

            for (auto& menuBar : menuBars)
                if (menuBar != nullptr)
                    if (auto* model = menuBar->getModel())
                        model->removeListener (this);

            if (bus != nullptr)
            {
                juce::LinuxEventLoop::unregisterFdCallback (sd_bus_get_fd (bus));

                for (auto* slot : slots)
                    sd_bus_slot_unref (slot);

                sd_bus_flush_close_unref (bus);
            }
        }

        bool start()
        {
            juce::String address;

            if (! findAccessibilityBus (address))
                return false;

            if (const auto error = sd_bus_new (&bus); error < 0)
            {
                bus = nullptr;
                debugLine ("cannot make a bus connection: " + describe (error, nullptr));
                return false;
            }

            sd_bus_set_address (bus, address.toRawUTF8());
            sd_bus_set_bus_client (bus, 1);

            if (const auto error = sd_bus_start (bus); error < 0)
            {
                debugLine ("cannot connect to the accessibility bus at " + address + ": " + describe (error, nullptr));
                return false;
            }

            const char* name = nullptr;
            sd_bus_get_unique_name (bus, &name);
            uniqueName = name != nullptr ? name : "";

            if (! exportObjects())
                return false;

            root.owner = this;
            root.id = 0;

            if (! embed())
                return false;

            juce::LinuxEventLoop::registerFdCallback (sd_bus_get_fd (bus), [this] (int)
                                                      { process(); });
            juce::Desktop::getInstance().addFocusChangeListener (this);
            juce::AccessibilityHandler::onFocusChangedWithoutNativeBackend = [this] (const juce::AccessibilityHandler& handler)
            { accessibleFocusMoved (handler); };

            rescanWindows();
            globalFocusChanged (juce::Component::getCurrentlyFocusedComponent());

            // The calls above may have read more than their replies.
            process();
            debugLine ("serving the accessibility tree as " + juce::String (uniqueName));
            return true;
        }

    private:
        //==============================================================================
        // The bus.

        /** Asks the session bus where the desktop's accessibility bus is
            (which starts it when the desktop has one). */
        static bool findAccessibilityBus (juce::String& address)
        {
            sd_bus* session = nullptr;

            // Honours DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
            if (const auto error = sd_bus_open_user (&session); error < 0)
            {
                debugLine ("no session bus: " + describe (error, nullptr));
                return false;
            }

            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* call = nullptr;
            sd_bus_message* reply = nullptr;
            auto result = sd_bus_message_new_method_call (session, &call, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");

            // The desktop starts its accessibility bus on this call; a few
            // seconds leave room for that without holding the panel's start
            // for long when something on the session bus hangs.
            if (result >= 0)
                result = sd_bus_call (session, call, 5'000'000, &error, &reply);

            const char* text = nullptr;

            if (result >= 0)
                result = sd_bus_message_read (reply, "s", &text);

            if (result < 0 || text == nullptr || *text == 0)
                debugLine ("no accessibility bus: " + describe (result, &error));
            else
                address = juce::String::fromUTF8 (text);

            sd_bus_error_free (&error);
            sd_bus_message_unref (reply);
            sd_bus_message_unref (call);
            sd_bus_flush_close_unref (session);
            return address.isNotEmpty();
        }

        bool embed()
        {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            auto result = sd_bus_call_method (bus,
                                              "org.a11y.atspi.Registry",
                                              rootPath,
                                              "org.a11y.atspi.Socket",
                                              "Embed",
                                              &error,
                                              &reply,
                                              "(so)",
                                              uniqueName.c_str(),
                                              rootPath);
            const char* name = nullptr;
            const char* path = nullptr;

            if (result >= 0)
                result = sd_bus_message_read (reply, "(so)", &name, &path);

            if (result < 0)
                debugLine ("the registry did not take the application: " + describe (result, &error));
            else
            {
                // The registry answers with its unique name, the one its
                // events and calls come from.
                registryName = name;
                registryPath = path;
            }

            sd_bus_error_free (&error);
            sd_bus_message_unref (reply);
            return result >= 0;
        }

        void process()
        {
            if (bus == nullptr)
                return;

            for (;;)
            {
                const auto result = sd_bus_process (bus, nullptr);

                if (result < 0)
                {
                    // The bus went away (the desktop session ends): stop
                    // listening to it rather than being woken forever.
                    debugLine ("the accessibility bus closed: " + describe (result, nullptr));
                    juce::LinuxEventLoop::unregisterFdCallback (sd_bus_get_fd (bus));
                    stopHearingFocus();
                    closed = true;
                    return;
                }

                if (result == 0)
                    break;
            }

            flush();
        }

        /** Writes what sd-bus still holds; the event loop wakes only for
            input. */
        void flush()
        {
            if (bus != nullptr && ! closed && (sd_bus_get_events (bus) & POLLOUT) != 0)
                sd_bus_flush (bus);
        }

        //==============================================================================
        // Objects and references.

        int idFor (juce::Component& component)
        {
            if (const auto found = ids.find (&component); found != ids.end())
                if (const auto node = nodes.find (found->second); node != nodes.end() && node->second->component == &component)
                    return found->second;

            const auto id = nextId++;
            auto node = std::make_unique<Node>();
            node->owner = this;
            node->id = id;
            node->component = &component;

            if (auto* handler = component.getAccessibilityHandler())
            {
                node->lastName = handler->getTitle();
                node->lastChecked = handler->getCurrentState().isChecked();
            }

            if (auto* slider = dynamic_cast<juce::Slider*> (&component))
                node->watch = std::make_unique<ValueWatch> (*this, id, ValueWatch::Kind::value, slider->getValueObject());
            else if (auto* button = dynamic_cast<juce::Button*> (&component))
                node->watch = std::make_unique<ValueWatch> (*this, id, ValueWatch::Kind::toggle, button->getToggleStateValue());
            else if (auto* label = dynamic_cast<juce::Label*> (&component))
                node->watch = std::make_unique<ValueWatch> (*this, id, ValueWatch::Kind::text, label->getTextValue());

            if (auto* menuBar = dynamic_cast<juce::MenuBarComponent*> (&component))
                listenToMenuBar (*menuBar);

            ids[&component] = id;
            nodes[id] = std::move (node);
            return id;
        }

        int idFor (const juce::AccessibilityHandler* handler)
        {
            return handler != nullptr ? idFor (const_cast<juce::Component&> (handler->getComponent())) : -1;
        }

        Node* nodeAt (const char* path)
        {
            if (std::strcmp (path, rootPath) == 0)
                return &root;

            const auto prefixLength = std::strlen (accessiblePrefix);

            if (std::strncmp (path, accessiblePrefix, prefixLength) != 0 || path[prefixLength] != '/')
                return nullptr;

            const auto id = juce::String (path + prefixLength + 1).getIntValue();
            const auto found = nodes.find (id);

            if (found == nodes.end() || found->second->handler() == nullptr)
                return nullptr;

            return found->second.get();
        }

        std::string pathOf (int id) const
        {
            if (id < 0)
                return nullPath;

            if (id == 0)
                return rootPath;

            return std::string (accessiblePrefix) + "/" + std::to_string (id);
        }

        int appendReference (sd_bus_message* m, int id)
        {
            return sd_bus_message_append (m, "(so)", uniqueName.c_str(), pathOf (id).c_str());
        }

        /** The windows that stand for the application's children: every
            window on the desktop that shows and has something to say. */
        std::vector<juce::AccessibilityHandler*> topLevelHandlers() const
        {
            std::vector<juce::AccessibilityHandler*> result;
            auto& desktop = juce::Desktop::getInstance();

            for (int i = 0; i < desktop.getNumComponents(); ++i)
                if (auto* window = desktop.getComponent (i); window != nullptr && window->isShowing())
                    if (auto* handler = window->getAccessibilityHandler(); handler != nullptr && ! handler->isIgnored())
                        result.push_back (handler);

            return result;
        }

        static juce::MenuBarComponent* menuBarHolding (const juce::Component& component)
        {
            return dynamic_cast<juce::MenuBarComponent*> (component.getParentComponent());
        }

        /** The framework leaves a menu bar out of its tree and puts the
            menu bar's items in its parent's place; screen readers expect the
            items in a menu bar, so the bridge puts the menu bar back. */
        std::vector<juce::AccessibilityHandler*> childrenOf (const Node& node) const
        {
            if (node.id == 0)
                return topLevelHandlers();

            auto* handler = node.handler();

            if (handler == nullptr)
                return {};

            std::vector<juce::AccessibilityHandler*> result;

            if (auto* menuBar = dynamic_cast<juce::MenuBarComponent*> (node.component.getComponent()))
            {
                for (auto* item : menuBar->getChildren())
                    if (auto* itemHandler = item->getAccessibilityHandler(); itemHandler != nullptr && ! itemHandler->isIgnored())
                        result.push_back (itemHandler);

                return result;
            }

            for (auto* child : handler->getChildren())
            {
                if (auto* menuBar = menuBarHolding (child->getComponent()))
                {
                    auto* menuBarHandler = menuBar->getAccessibilityHandler();

                    if (menuBarHandler != nullptr && std::find (result.begin(), result.end(), menuBarHandler) == result.end())
                        result.push_back (menuBarHandler);
                }
                else
                {
                    result.push_back (child);
                }
            }

            return result;
        }

        /** The parent's id: the application for a window. */
        int parentOf (const Node& node)
        {
            if (auto* handler = node.handler())
            {
                if (auto* menuBar = menuBarHolding (handler->getComponent()))
                    return idFor (*menuBar);

                if (auto* parent = handler->getParent())
                    return idFor (parent);

                return 0;
            }

            return -1;
        }

        int indexInParent (const Node& node)
        {
            if (node.id == 0)
                return -1;

            const auto parent = parentOf (node);
            const auto found = nodes.find (parent);
            const Node* parentNode = parent == 0 ? &root : (found != nodes.end() ? found->second.get() : nullptr);

            if (parentNode == nullptr)
                return -1;

            const auto children = childrenOf (*parentNode);

            for (size_t i = 0; i < children.size(); ++i)
                if (&children[i]->getComponent() == node.component.getComponent())
                    return (int) i;

            return -1;
        }

        static juce::AccessibilityValueInterface* rangedValue (const Node& node)
        {
            if (auto* handler = node.handler())
                if (auto* value = handler->getValueInterface(); value != nullptr && value->getRange().isValid())
                    return value;

            return nullptr;
        }

        static std::vector<ActionName> actionsOf (const Node& node)
        {
            std::vector<ActionName> result;

            if (auto* handler = node.handler())
                for (const auto& action : actionNames)
                    if (handler->getActions().contains (action.type))
                        result.push_back (action);

            return result;
        }

        static std::vector<const char*> interfacesOf (const Node& node)
        {
            if (node.id == 0)
                return { accessibleInterface, applicationInterface };

            std::vector<const char*> result { accessibleInterface, componentInterface };

            if (! actionsOf (node).empty())
                result.push_back (actionInterface);

            if (rangedValue (node) != nullptr)
                result.push_back (valueInterface);

            return result;
        }

        std::pair<uint32_t, uint32_t> statesOf (const Node& node) const
        {
            uint64_t bits = 0;
            const auto set = [&bits] (uint32_t state)
            { bits |= uint64_t { 1 } << state; };

            if (node.id == 0)
                return {};

            auto* handler = node.handler();

            if (handler == nullptr)
                return {};

            auto& component = handler->getComponent();
            const auto state = handler->getCurrentState();

            if (component.isEnabled())
            {
                set (enabled);
                set (sensitive);
            }

            if (component.isVisible())
                set (visible);

            if (component.isShowing() && handler->isVisibleWithinParent())
                set (showing);

            if (state.isFocusable())
                set (focusable);

            if (state.isFocused() || component.hasKeyboardFocus (false))
                set (focused);

            if (state.isCheckable())
                set (checkable);

            if (state.isChecked())
            {
                set (checked);

                // Screen readers say a toggle button is pressed.
                if (handler->getRole() == juce::AccessibilityRole::toggleButton)
                    set (pressed);
            }

            if (state.isExpandable())
                set (expandable);

            if (state.isExpanded())
                set (expanded);

            if (state.isCollapsed())
                set (collapsed);

            if (state.isSelectable())
                set (selectable);

            if (state.isSelected())
                set (selected);

            if (state.isMultiSelectable())
                set (multiSelectable);

            if (auto* slider = dynamic_cast<const juce::Slider*> (&component))
                set (slider->isVertical() ? vertical : horizontal);

            if (auto* value = rangedValue (node); value != nullptr && value->isReadOnly())
                set (readOnly);

            if (component.isOnDesktop())
            {
                // Active as the framework knows it: its menus close while it
                // has not seen the window get the focus.
                if (auto* peer = component.getPeer(); peer != nullptr && peer->isFocused() && juce::Process::isForegroundProcess())
                    set (active);

                if (auto* window = dynamic_cast<const juce::ResizableWindow*> (&component); window != nullptr && window->isResizable())
                    set (resizable);

                if (component.isCurrentlyModal (false))
                    set (modal);
            }

            return { (uint32_t) bits, (uint32_t) (bits >> 32) };
        }

        /** The extents in the desktop's pixels, in AT-SPI's coordinate types:
            0 the screen, 1 the window, 2 the parent. */
        juce::Rectangle<int> extentsOf (const Node& node, uint32_t coordinateType)
        {
            auto* handler = node.handler();

            if (handler == nullptr)
                return {};

            auto& displays = juce::Desktop::getInstance().getDisplays();
            const auto& component = handler->getComponent();
            auto bounds = displays.logicalToPhysical (component.getScreenBounds());

            if (coordinateType == 1)
            {
                const auto* window = component.getTopLevelComponent();
                bounds -= displays.logicalToPhysical (window->getScreenBounds()).getPosition();
            }
            else if (coordinateType == 2)
            {
                const auto parent = parentOf (node);

                if (const auto found = nodes.find (parent); parent > 0 && found != nodes.end())
                    bounds -= extentsOf (*found->second, 0).getPosition();
            }

            return bounds;
        }

        juce::Point<int> screenPoint (const Node& node, int x, int y, uint32_t coordinateType)
        {
            juce::Point<int> point { x, y };

            if (coordinateType == 1)
            {
                if (auto* handler = node.handler())
                {
                    auto& displays = juce::Desktop::getInstance().getDisplays();
                    point += displays.logicalToPhysical (handler->getComponent().getTopLevelComponent()->getScreenBounds()).getPosition();
                }
            }
            else if (coordinateType == 2)
            {
                const auto parent = parentOf (node);

                if (const auto found = nodes.find (parent); parent > 0 && found != nodes.end())
                    point += extentsOf (*found->second, 0).getPosition();
            }

            return point;
        }

        //==============================================================================
        // The vtables' callbacks. sd-bus hands each the node its find
        // callback returned.

        static Node& nodeOf (void* userData) { return *static_cast<Node*> (userData); }

        static int reply (sd_bus_message* call, const std::function<int (sd_bus_message*)>& append)
        {
            sd_bus_message* m = nullptr;
            auto result = sd_bus_message_new_method_return (call, &m);

            if (result >= 0)
                result = append (m);

            if (result >= 0)
                result = sd_bus_send (nullptr, m, nullptr);

            sd_bus_message_unref (m);
            return result;
        }

        static int findAny (sd_bus*, const char* path, const char*, void* userData, void** found, sd_bus_error*)
        {
            auto& self = *static_cast<Impl*> (userData);
            auto* node = self.nodeAt (path);

            if (node == nullptr)
                return 0;

            *found = node;
            return 1;
        }

        template <typename Predicate>
        static int findWhere (const char* path, void* userData, void** found, Predicate predicate)
        {
            auto& self = *static_cast<Impl*> (userData);
            auto* node = self.nodeAt (path);

            if (node == nullptr || ! predicate (*node))
                return 0;

            *found = node;
            return 1;
        }

        static int findApplication (sd_bus*, const char* path, const char*, void* userData, void** found, sd_bus_error*)
        {
            return findWhere (path, userData, found, [] (const Node& n)
                              { return n.id == 0; });
        }

        static int findComponent (sd_bus*, const char* path, const char*, void* userData, void** found, sd_bus_error*)
        {
            return findWhere (path, userData, found, [] (const Node& n)
                              { return n.id != 0; });
        }

        static int findAction (sd_bus*, const char* path, const char*, void* userData, void** found, sd_bus_error*)
        {
            return findWhere (path, userData, found, [] (const Node& n)
                              { return n.id != 0 && ! actionsOf (n).empty(); });
        }

        static int findValue (sd_bus*, const char* path, const char*, void* userData, void** found, sd_bus_error*)
        {
            return findWhere (path, userData, found, [] (const Node& n)
                              { return n.id != 0 && rangedValue (n) != nullptr; });
        }

        static juce::String nameOf (const Node& node)
        {
            if (node.id == 0)
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    return app->getApplicationName();

            if (auto* handler = node.handler())
                return handler->getTitle();

            return {};
        }

        static juce::String descriptionOf (const Node& node)
        {
            if (auto* handler = node.handler())
            {
                if (const auto description = handler->getDescription(); description.isNotEmpty())
                    return description;

                // A read-out's title says what it shows; its text is what it shows now.
                if (const auto role = handler->getRole(); role == juce::AccessibilityRole::label || role == juce::AccessibilityRole::staticText)
                    if (auto* value = handler->getValueInterface())
                        return value->getCurrentValueAsString();

                return handler->getHelp();
            }

            return {};
        }

        static Role fullRoleOf (const Node& node)
        {
            if (node.id == 0)
                return roleApplication;

            if (auto* handler = node.handler())
                return roleOf (*handler);

            return roleUnknown;
        }

        // org.a11y.atspi.Accessible
        static int getName (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            return sd_bus_message_append (m, "s", nameOf (nodeOf (userData)).toRawUTF8());
        }

        static int getDescription (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            return sd_bus_message_append (m, "s", descriptionOf (nodeOf (userData)).toRawUTF8());
        }

        static int getParent (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            auto& self = *node.owner;

            if (node.id == 0)
                return sd_bus_message_append (m, "(so)", self.registryName.c_str(), self.registryPath.c_str());

            return self.appendReference (m, self.parentOf (node));
        }

        static int getChildCount (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            return sd_bus_message_append (m, "i", (int32_t) node.owner->childrenOf (node).size());
        }

        static int getLocale (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void*, sd_bus_error*)
        {
            return sd_bus_message_append (m, "s", juce::SystemStats::getUserLanguage().toRawUTF8());
        }

        static int getAccessibleId (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            return sd_bus_message_append (m, "s", node.component != nullptr ? node.component->getComponentID().toRawUTF8() : "");
        }

        static int getChildAtIndex (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            int32_t index = 0;

            if (const auto result = sd_bus_message_read (call, "i", &index); result < 0)
                return result;

            const auto children = node.owner->childrenOf (node);
            const auto id = index >= 0 && (size_t) index < children.size() ? node.owner->idFor (children[(size_t) index]) : -1;
            return reply (call, [&] (sd_bus_message* m)
                          { return node.owner->appendReference (m, id); });
        }

        static int getChildren (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            return reply (call, [&] (sd_bus_message* m)
                          {
                              auto result = sd_bus_message_open_container (m, 'a', "(so)");

                              for (auto* child : node.owner->childrenOf (node))
                                  if (result >= 0)
                                      result = node.owner->appendReference (m, node.owner->idFor (child));

                              return result >= 0 ? sd_bus_message_close_container (m) : result; });
        }

        static int getIndexInParent (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            return sd_bus_reply_method_return (call, "i", (int32_t) node.owner->indexInParent (node));
        }

        static int getRelationSet (sd_bus_message* call, void*, sd_bus_error*)
        {
            return sd_bus_reply_method_return (call, "a(ua(so))", 0);
        }

        static int getRole (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            return sd_bus_reply_method_return (call, "u", fullRoleOf (nodeOf (userData)).number);
        }

        static int getRoleName (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            return sd_bus_reply_method_return (call, "s", fullRoleOf (nodeOf (userData)).name);
        }

        static int getState (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            const auto states = node.owner->statesOf (node);
            return sd_bus_reply_method_return (call, "au", 2, states.first, states.second);
        }

        static int getAttributes (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);

            // Screen readers speak a value's text from this attribute, not
            // from the Value interface.
            if (auto* value = rangedValue (node))
                return sd_bus_reply_method_return (call, "a{ss}", 2, "toolkit", "JUCE", "valuetext", value->getCurrentValueAsString().toRawUTF8());

            return sd_bus_reply_method_return (call, "a{ss}", 1, "toolkit", "JUCE");
        }

        static int getApplication (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            return reply (call, [&] (sd_bus_message* m)
                          { return node.owner->appendReference (m, 0); });
        }

        static int getInterfaces (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            return reply (call, [&] (sd_bus_message* m)
                          {
                              auto result = sd_bus_message_open_container (m, 'a', "s");

                              for (auto* name : interfacesOf (nodeOf (userData)))
                                  if (result >= 0)
                                      result = sd_bus_message_append (m, "s", name);

                              return result >= 0 ? sd_bus_message_close_container (m) : result; });
        }

        // org.a11y.atspi.Application
        static int getToolkitName (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void*, sd_bus_error*)
        {
            return sd_bus_message_append (m, "s", "JUCE");
        }

        static int getToolkitVersion (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void*, sd_bus_error*)
        {
            return sd_bus_message_append (m, "s", juce::SystemStats::getJUCEVersion().toRawUTF8());
        }

        static int getAtspiVersion (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void*, sd_bus_error*)
        {
            return sd_bus_message_append (m, "s", "2.1");
        }

        static int getId (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            return sd_bus_message_append (m, "i", nodeOf (userData).owner->applicationId);
        }

        // The registry, and screen readers, number the applications.
        static int setId (sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userData, sd_bus_error*)
        {
            return sd_bus_message_read (value, "i", &nodeOf (userData).owner->applicationId);
        }

        static int getApplicationLocale (sd_bus_message* call, void*, sd_bus_error*)
        {
            return sd_bus_reply_method_return (call, "s", juce::SystemStats::getUserLanguage().toRawUTF8());
        }

        // No private connection is offered: clients stay on the bus.
        static int getApplicationBusAddress (sd_bus_message* call, void*, sd_bus_error*)
        {
            return sd_bus_reply_method_return (call, "s", "");
        }

        // org.a11y.atspi.Value
        static double valueProperty (const Node& node, const char* property)
        {
            auto* value = rangedValue (node);

            if (value == nullptr)
                return 0.0;

            const auto range = value->getRange();

            if (std::strcmp (property, "MinimumValue") == 0)
                return range.getMinimumValue();

            if (std::strcmp (property, "MaximumValue") == 0)
                return range.getMaximumValue();

            if (std::strcmp (property, "MinimumIncrement") == 0)
                return range.getInterval();

            return value->getCurrentValue();
        }

        static int getValueNumber (sd_bus*, const char*, const char*, const char* property, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            return sd_bus_message_append (m, "d", valueProperty (nodeOf (userData), property));
        }

        static int getValueText (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            auto* value = rangedValue (nodeOf (userData));
            return sd_bus_message_append (m, "s", value != nullptr ? value->getCurrentValueAsString().toRawUTF8() : "");
        }

        static int setCurrentValue (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error* error)
        {
            double number = 0.0;

            if (const auto result = sd_bus_message_read (m, "d", &number); result < 0)
                return result;

            // Any program on the bus can send anything: a NaN would leave the
            // fader unequal to itself, and its value would notify its
            // listeners for ever, freezing the window.
            if (! std::isfinite (number))
                return sd_bus_error_set (error, SD_BUS_ERROR_INVALID_ARGS, "The value is not a finite number");

            auto* value = rangedValue (nodeOf (userData));

            if (value == nullptr || value->isReadOnly())
                return sd_bus_error_set (error, SD_BUS_ERROR_PROPERTY_READ_ONLY, "The value cannot be changed");

            // The control keeps a value to its own range and steps.
            value->setValue (number);
            return 1;
        }

        // org.a11y.atspi.Action
        static int getActionCount (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            return sd_bus_message_append (m, "i", (int32_t) actionsOf (nodeOf (userData)).size());
        }

        static int actionText (sd_bus_message* call, void* userData, bool name)
        {
            int32_t index = 0;

            if (const auto result = sd_bus_message_read (call, "i", &index); result < 0)
                return result;

            const auto actions = actionsOf (nodeOf (userData));
            const auto* text = index >= 0 && (size_t) index < actions.size() && name ? actions[(size_t) index].name : "";
            return sd_bus_reply_method_return (call, "s", text);
        }

        static int getActionName (sd_bus_message* call, void* userData, sd_bus_error*) { return actionText (call, userData, true); }
        static int getActionDescription (sd_bus_message* call, void* userData, sd_bus_error*) { return actionText (call, userData, false); }

        static int getActions (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            return reply (call, [&] (sd_bus_message* m)
                          {
                              auto result = sd_bus_message_open_container (m, 'a', "(sss)");

                              for (const auto& action : actionsOf (nodeOf (userData)))
                                  if (result >= 0)
                                      result = sd_bus_message_append (m, "(sss)", action.name, action.name, "");

                              return result >= 0 ? sd_bus_message_close_container (m) : result; });
        }

        static int doAction (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            int32_t index = 0;

            if (const auto result = sd_bus_message_read (call, "i", &index); result < 0)
                return result;

            auto& node = nodeOf (userData);
            const auto actions = actionsOf (node);

            if (index < 0 || (size_t) index >= actions.size())
                return sd_bus_reply_method_return (call, "b", 0);

            // Run from the message loop, after the answer: an action may
            // open a window or a menu, which must not happen inside the
            // bus's dispatch.
            juce::MessageManager::callAsync ([component = node.component, type = actions[(size_t) index].type]
                                             {
                                                 if (component != nullptr)
                                                     if (auto* handler = component->getAccessibilityHandler())
                                                         handler->getActions().invoke (type); });
            return sd_bus_reply_method_return (call, "b", 1);
        }

        // org.a11y.atspi.Component
        static int readPoint (sd_bus_message* call, Node& node, juce::Point<int>& point)
        {
            int32_t x = 0, y = 0;
            uint32_t type = 0;

            if (const auto result = sd_bus_message_read (call, "iiu", &x, &y, &type); result < 0)
                return result;

            point = node.owner->screenPoint (node, x, y, type);
            return 0;
        }

        static int contains (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            juce::Point<int> point;

            if (const auto result = readPoint (call, node, point); result < 0)
                return result;

            return sd_bus_reply_method_return (call, "b", node.owner->extentsOf (node, 0).contains (point) ? 1 : 0);
        }

        static int getAccessibleAtPoint (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            juce::Point<int> point;

            if (const auto result = readPoint (call, node, point); result < 0)
                return result;

            auto id = -1;

            if (auto* handler = node.handler())
            {
                const auto logical = juce::Desktop::getInstance().getDisplays().physicalToLogical (point);

                if (auto* child = handler->getChildAt (logical); child != nullptr && child != handler)
                    id = node.owner->idFor (child);
            }

            return reply (call, [&] (sd_bus_message* m)
                          { return node.owner->appendReference (m, id); });
        }

        static int getExtents (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            uint32_t type = 0;

            if (const auto result = sd_bus_message_read (call, "u", &type); result < 0)
                return result;

            const auto r = node.owner->extentsOf (node, type);
            return sd_bus_reply_method_return (call, "(iiii)", r.getX(), r.getY(), r.getWidth(), r.getHeight());
        }

        static int getPosition (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            uint32_t type = 0;

            if (const auto result = sd_bus_message_read (call, "u", &type); result < 0)
                return result;

            const auto r = node.owner->extentsOf (node, type);
            return sd_bus_reply_method_return (call, "ii", r.getX(), r.getY());
        }

        static int getSize (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            const auto r = node.owner->extentsOf (node, 0);
            return sd_bus_reply_method_return (call, "ii", r.getWidth(), r.getHeight());
        }

        static int getLayer (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            // Windows are in the window layer, everything in them in the widget layer.
            const auto& node = nodeOf (userData);
            const auto onDesktop = node.component != nullptr && node.component->isOnDesktop();
            return sd_bus_reply_method_return (call, "u", onDesktop ? 7u : 3u);
        }

        static int getMdiZOrder (sd_bus_message* call, void*, sd_bus_error*)
        {
            return sd_bus_reply_method_return (call, "n", (int16_t) -1);
        }

        static int grabFocus (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            juce::MessageManager::callAsync ([component = node.component]
                                             {
                                                 if (component != nullptr)
                                                     if (auto* handler = component->getAccessibilityHandler())
                                                         handler->grabFocus(); });
            return sd_bus_reply_method_return (call, "b", node.handler() != nullptr ? 1 : 0);
        }

        static int getAlpha (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            const auto& node = nodeOf (userData);
            return sd_bus_reply_method_return (call, "d", node.component != nullptr ? (double) node.component->getAlpha() : 1.0);
        }

        // org.a11y.atspi.Cache: the items are not handed out ahead. Clients
        // then ask every object for what they need, and nothing they hold
        // can go stale between events.
        static int getItems (sd_bus_message* call, void*, sd_bus_error*)
        {
            return sd_bus_reply_method_return (call, "a((so)(so)(so)iiassusau)", 0);
        }

        bool exportObjects()
        {
            static const sd_bus_vtable accessible[] = {
                SD_BUS_VTABLE_START (0),
                SD_BUS_PROPERTY ("Name", "s", getName, 0, 0),
                SD_BUS_PROPERTY ("Description", "s", getDescription, 0, 0),
                SD_BUS_PROPERTY ("Parent", "(so)", getParent, 0, 0),
                SD_BUS_PROPERTY ("ChildCount", "i", getChildCount, 0, 0),
                SD_BUS_PROPERTY ("Locale", "s", getLocale, 0, 0),
                SD_BUS_PROPERTY ("AccessibleId", "s", getAccessibleId, 0, 0),
                SD_BUS_METHOD ("GetChildAtIndex", "i", "(so)", getChildAtIndex, 0),
                SD_BUS_METHOD ("GetChildren", "", "a(so)", getChildren, 0),
                SD_BUS_METHOD ("GetIndexInParent", "", "i", getIndexInParent, 0),
                SD_BUS_METHOD ("GetRelationSet", "", "a(ua(so))", getRelationSet, 0),
                SD_BUS_METHOD ("GetRole", "", "u", getRole, 0),
                SD_BUS_METHOD ("GetRoleName", "", "s", getRoleName, 0),
                SD_BUS_METHOD ("GetLocalizedRoleName", "", "s", getRoleName, 0),
                SD_BUS_METHOD ("GetState", "", "au", getState, 0),
                SD_BUS_METHOD ("GetAttributes", "", "a{ss}", getAttributes, 0),
                SD_BUS_METHOD ("GetApplication", "", "(so)", getApplication, 0),
                SD_BUS_METHOD ("GetInterfaces", "", "as", getInterfaces, 0),
                SD_BUS_VTABLE_END
            };

            static const sd_bus_vtable application[] = {
                SD_BUS_VTABLE_START (0),
                SD_BUS_PROPERTY ("ToolkitName", "s", getToolkitName, 0, SD_BUS_VTABLE_PROPERTY_CONST),
                SD_BUS_PROPERTY ("Version", "s", getToolkitVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
                SD_BUS_PROPERTY ("AtspiVersion", "s", getAtspiVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
                SD_BUS_WRITABLE_PROPERTY ("Id", "i", getId, setId, 0, 0),
                SD_BUS_METHOD ("GetLocale", "u", "s", getApplicationLocale, 0),
                SD_BUS_METHOD ("GetApplicationBusAddress", "", "s", getApplicationBusAddress, 0),
                SD_BUS_VTABLE_END
            };

            static const sd_bus_vtable value[] = {
                SD_BUS_VTABLE_START (0),
                SD_BUS_PROPERTY ("MinimumValue", "d", getValueNumber, 0, 0),
                SD_BUS_PROPERTY ("MaximumValue", "d", getValueNumber, 0, 0),
                SD_BUS_PROPERTY ("MinimumIncrement", "d", getValueNumber, 0, 0),
                SD_BUS_WRITABLE_PROPERTY ("CurrentValue", "d", getValueNumber, setCurrentValue, 0, 0),
                SD_BUS_PROPERTY ("Text", "s", getValueText, 0, 0),
                SD_BUS_VTABLE_END
            };

            static const sd_bus_vtable action[] = {
                SD_BUS_VTABLE_START (0),
                SD_BUS_PROPERTY ("NActions", "i", getActionCount, 0, 0),
                SD_BUS_METHOD ("GetDescription", "i", "s", getActionDescription, 0),
                SD_BUS_METHOD ("GetName", "i", "s", getActionName, 0),
                SD_BUS_METHOD ("GetLocalizedName", "i", "s", getActionName, 0),
                SD_BUS_METHOD ("GetKeyBinding", "i", "s", getActionDescription, 0),
                SD_BUS_METHOD ("GetActions", "", "a(sss)", getActions, 0),
                SD_BUS_METHOD ("DoAction", "i", "b", doAction, 0),
                SD_BUS_VTABLE_END
            };

            static const sd_bus_vtable component[] = {
                SD_BUS_VTABLE_START (0),
                SD_BUS_METHOD ("Contains", "iiu", "b", contains, 0),
                SD_BUS_METHOD ("GetAccessibleAtPoint", "iiu", "(so)", getAccessibleAtPoint, 0),
                SD_BUS_METHOD ("GetExtents", "u", "(iiii)", getExtents, 0),
                SD_BUS_METHOD ("GetPosition", "u", "ii", getPosition, 0),
                SD_BUS_METHOD ("GetSize", "", "ii", getSize, 0),
                SD_BUS_METHOD ("GetLayer", "", "u", getLayer, 0),
                SD_BUS_METHOD ("GetMDIZOrder", "", "n", getMdiZOrder, 0),
                SD_BUS_METHOD ("GrabFocus", "", "b", grabFocus, 0),
                SD_BUS_METHOD ("GetAlpha", "", "d", getAlpha, 0),
                SD_BUS_VTABLE_END
            };

            static const sd_bus_vtable cache[] = {
                SD_BUS_VTABLE_START (0),
                SD_BUS_METHOD ("GetItems", "", "a((so)(so)(so)iiassusau)", getItems, 0),
                SD_BUS_SIGNAL ("AddAccessible", "((so)(so)(so)iiassusau)", 0),
                SD_BUS_SIGNAL ("RemoveAccessible", "(so)", 0),
                SD_BUS_VTABLE_END
            };

            struct Export
            {
                const char* interface;
                const sd_bus_vtable* vtable;
                sd_bus_object_find_t find;
            };

            for (const auto& e : { Export { accessibleInterface, accessible, findAny },
                                   Export { applicationInterface, application, findApplication },
                                   Export { valueInterface, value, findValue },
                                   Export { actionInterface, action, findAction },
                                   Export { componentInterface, component, findComponent } })
            {
                sd_bus_slot* slot = nullptr;

                if (const auto error = sd_bus_add_fallback_vtable (bus, &slot, accessiblePrefix, e.interface, e.vtable, e.find, this); error < 0)
                {
                    debugLine (juce::String ("cannot export ") + e.interface + ": " + describe (error, nullptr));
                    return false;
                }

                slots.push_back (slot);
            }

            sd_bus_slot* slot = nullptr;

            if (const auto error = sd_bus_add_object_vtable (bus, &slot, cachePath, cacheInterface, cache, this); error < 0)
            {
                debugLine ("cannot export the cache: " + describe (error, nullptr));
                return false;
            }

            slots.push_back (slot);
            return true;
        }

        //==============================================================================
        // Events.

        /** An event in AT-SPI's form: kind, two numbers, a value, and no
            properties. */
        void emit (int id, const char* interface, const char* member, const char* kind, int detail1, const std::function<int (sd_bus_message*)>& appendValue = {})
        {
            if (closed)
                return;

            sd_bus_message* m = nullptr;
            auto result = sd_bus_message_new_signal (bus, &m, pathOf (id).c_str(), interface, member);

            if (result >= 0)
                result = sd_bus_message_append (m, "sii", kind, detail1, 0);

            if (result >= 0)
            {
                if (appendValue)
                    result = appendValue (m);
                else
                    result = sd_bus_message_append (m, "v", "i", 0);
            }

            if (result >= 0)
                result = sd_bus_message_append (m, "a{sv}", 0);

            if (result >= 0)
                result = sd_bus_send (bus, m, nullptr);

            if (result < 0)
                debugLine (juce::String ("cannot send ") + member + " " + kind + ": " + describe (result, nullptr));

            sd_bus_message_unref (m);
        }

        void emitNameIfChanged (Node& node)
        {
            const auto name = nameOf (node);

            if (name == node.lastName)
                return;

            node.lastName = name;
            emit (node.id, objectEvents, "PropertyChange", "accessible-name", 0, [&name] (sd_bus_message* m)
                  { return sd_bus_message_append (m, "v", "s", name.toRawUTF8()); });
        }

        void controlChanged (int id, ValueWatch::Kind kind)
        {
            const auto found = nodes.find (id);

            if (found == nodes.end() || found->second->handler() == nullptr)
                return;

            auto& node = *found->second;

            if (kind == ValueWatch::Kind::value)
                emit (id, objectEvents, "PropertyChange", "accessible-value", 0);
            else if (kind == ValueWatch::Kind::text)
            {
                const auto description = descriptionOf (node);
                emit (id, objectEvents, "PropertyChange", "accessible-description", 0, [&description] (sd_bus_message* m)
                      { return sd_bus_message_append (m, "v", "s", description.toRawUTF8()); });
            }
            else
            {
                auto* handler = node.handler();
                const auto isChecked = handler->getCurrentState().isChecked();

                if (isChecked != node.lastChecked)
                {
                    node.lastChecked = isChecked;
                    emit (id, objectEvents, "StateChanged", "checked", isChecked ? 1 : 0);

                    if (handler->getRole() == juce::AccessibilityRole::toggleButton)
                        emit (id, objectEvents, "StateChanged", "pressed", isChecked ? 1 : 0);
                }
            }

            // A control that says its state in its title changes it with the state.
            emitNameIfChanged (node);
            flush();
        }

        void globalFocusChanged (juce::Component* focusedComponent) override
        {
            // Windows come and go with the focus: a dialog takes it as it
            // opens, the panel gets it back as the dialog goes.
            if (isUpdatePending())
            {
                cancelPendingUpdate();
                rescanWindows();
            }

            const auto id = focusId();
            auto* window = focusedComponent != nullptr ? focusedComponent->getTopLevelComponent() : nullptr;

            if (window != activeWindow.getComponent())
            {
                if (activeWindow != nullptr && activeWindow->getAccessibilityHandler() != nullptr)
                {
                    const auto windowId = idFor (*activeWindow);
                    emit (windowId, objectEvents, "StateChanged", "active", 0);
                    emit (windowId, windowEvents, "Deactivate", "", 0);
                }

                activeWindow = window;

                if (window != nullptr && window->getAccessibilityHandler() != nullptr)
                {
                    const auto windowId = idFor (*window);
                    emit (windowId, windowEvents, "Activate", "", 0);
                    emit (windowId, objectEvents, "StateChanged", "active", 1);
                }
            }

            if (id != focusedId)
                announceFocus (id);

            flush();
        }

        void stopHearingFocus()
        {
            juce::Desktop::getInstance().removeFocusChangeListener (this);
            juce::AccessibilityHandler::onFocusChangedWithoutNativeBackend = nullptr;
        }

        /** The framework's accessible focus moved, perhaps without the
            keyboard's: the items of an open menu take it one by one. Heard
            in the middle of the framework's own work (a menu still being
            built), so it is followed once that is done. */
        void accessibleFocusMoved (const juce::AccessibilityHandler& handler)
        {
            if (handler.hasFocus (false))
                accessibleFocus = const_cast<juce::Component*> (&handler.getComponent());

            triggerAsyncUpdate();
        }

        void announceFocus (int id)
        {
            if (const auto old = nodes.find (focusedId); id != focusedId && old != nodes.end() && old->second->component != nullptr)
                emit (focusedId, objectEvents, "StateChanged", "focused", 0);

            focusedId = id;

            if (id > 0)
                emit (id, objectEvents, "StateChanged", "focused", 1);
        }

        /** Where the user is: in an open menu, whose items take the
            framework's accessible focus without the keyboard's, the menu's
            focus; else what has the keyboard. */
        int focusId()
        {
            if (auto* modal = juce::Component::getCurrentlyModalComponent())
            {
                if (auto* modalHandler = modal->getAccessibilityHandler(); modalHandler != nullptr && modalHandler->getRole() == juce::AccessibilityRole::popupMenu)
                {
                    // A submenu is a window of its own, outside the modal one.
                    if (auto* item = accessibleFocus != nullptr ? accessibleFocus->getAccessibilityHandler() : nullptr)
                        if (item->hasFocus (false) && ! item->isIgnored() && accessibleFocus->isShowing())
                            return idFor (item);

                    if (auto* focus = modalHandler->getChildFocus())
                        return idFor (focus);
                }
            }

            auto* focused = juce::Component::getCurrentlyFocusedComponent();
            juce::AccessibilityHandler* handler = nullptr;

            for (auto* c = focused; c != nullptr && (handler == nullptr || handler->isIgnored()); c = c->getParentComponent())
                handler = c->getAccessibilityHandler();

            return handler != nullptr && ! handler->isIgnored() ? idFor (handler) : -1;
        }

        //==============================================================================
        // Windows.

        void listenToMenuBar (juce::MenuBarComponent& menuBar)
        {
            for (auto& known : menuBars)
                if (known == &menuBar)
                    return;

            if (auto* model = menuBar.getModel())
            {
                model->addListener (this);
                menuBars.emplace_back (&menuBar);
            }
        }

        void menuBarItemsChanged (juce::MenuBarModel*) override {}
        void menuCommandInvoked (juce::MenuBarModel*, const juce::ApplicationCommandTarget::InvocationInfo&) override {}

        // A menu opens or closes without any focus change.
        void menuBarActivated (juce::MenuBarModel*, bool) override { triggerAsyncUpdate(); }

        void componentVisibilityChanged (juce::Component&) override { triggerAsyncUpdate(); }
        void componentBeingDeleted (juce::Component&) override { triggerAsyncUpdate(); }

        void handleAsyncUpdate() override
        {
            rescanWindows();

            if (const auto id = focusId(); id != focusedId)
            {
                announceFocus (id);
                flush();
            }
        }

        /** Tells of the windows that opened and closed since the last look,
            and learns every object in a new one, so that its controls tell of
            their changes from the start. */
        void rescanWindows()
        {
            const auto current = topLevelHandlers();
            std::vector<KnownWindow> now;

            auto anyClosed = false;

            for (const auto& known : windows)
            {
                const auto stillThere = known.window != nullptr
                                        && std::any_of (current.begin(), current.end(), [&known] (auto* h)
                                                        { return &h->getComponent() == known.window.getComponent(); });

                if (stillThere)
                    continue;

                if (known.window != nullptr)
                    known.window->removeComponentListener (this);

                const auto id = known.id;
                emit (0, objectEvents, "ChildrenChanged", "remove", 0, [this, id] (sd_bus_message* m)
                      { return sd_bus_message_append (m, "v", "(so)", uniqueName.c_str(), pathOf (id).c_str()); });
                emit (id, windowEvents, "Destroy", "", 0);
                anyClosed = true;
            }

            for (size_t i = 0; i < current.size(); ++i)
            {
                auto& window = current[i]->getComponent();
                const auto isNew = std::none_of (windows.begin(), windows.end(), [&window] (const KnownWindow& k)
                                                 { return k.window.getComponent() == &window; });
                const auto id = idFor (window);
                now.push_back ({ &window, id });

                if (! isNew)
                    continue;

                window.addComponentListener (this);
                learn (*current[i]);
                emit (0, objectEvents, "ChildrenChanged", "add", (int) i, [this, id] (sd_bus_message* m)
                      { return sd_bus_message_append (m, "v", "(so)", uniqueName.c_str(), pathOf (id).c_str()); });
                emit (id, windowEvents, "Create", "", 0);

                // A menu takes the accessible focus without the keyboard's:
                // the screen reader follows it into the menu.
                if (auto* focus = current[i]->getChildFocus(); focus != nullptr && idFor (focus) != focusedId)
                    announceFocus (idFor (focus));
            }

            // Out of a menu, the screen reader goes back to what has the keyboard.
            if (const auto focused = nodes.find (focusedId); anyClosed && focused != nodes.end())
                if (auto* c = focused->second->component.getComponent(); c == nullptr || ! c->isShowing())
                    announceFocus (focusId());

            windows = std::move (now);
            forgetGoneObjects();
            flush();
        }

        void learn (juce::AccessibilityHandler& handler)
        {
            const auto id = idFor (&handler);
            const auto children = childrenOf (*nodes[id]);

            for (auto* child : children)
                learn (*child);
        }

        void forgetGoneObjects()
        {
            for (auto it = nodes.begin(); it != nodes.end();)
            {
                if (it->second->component == nullptr)
                    it = nodes.erase (it);
                else
                    ++it;
            }

            for (auto it = ids.begin(); it != ids.end();)
            {
                if (nodes.find (it->second) == nodes.end())
                    it = ids.erase (it);
                else
                    ++it;
            }

            menuBars.erase (std::remove_if (menuBars.begin(), menuBars.end(), [] (const auto& m)
                                            { return m == nullptr; }),
                            menuBars.end());
        }

        //==============================================================================
        sd_bus* bus = nullptr;
        bool closed = false;
        std::vector<sd_bus_slot*> slots;
        std::string uniqueName;
        std::string registryName;
        std::string registryPath { nullPath };
        int32_t applicationId = 0;

        Node root;
        std::map<int, std::unique_ptr<Node>> nodes;
        std::map<juce::Component*, int> ids;
        int nextId = 1;

        struct KnownWindow
        {
            juce::Component::SafePointer<juce::Component> window;
            int id;
        };

        std::vector<KnownWindow> windows;
        std::vector<juce::Component::SafePointer<juce::MenuBarComponent>> menuBars;
        juce::Component::SafePointer<juce::Component> activeWindow;
        // The last component to take the framework's accessible focus.
        juce::Component::SafePointer<juce::Component> accessibleFocus;
        int focusedId = -1;

        JUCE_DECLARE_NON_COPYABLE (Impl)
    };

    //==============================================================================
    std::unique_ptr<AtspiBridge> AtspiBridge::startIfAccessibilityBusPresent()
    {
        auto impl = std::make_unique<Impl>();

        if (! impl->start())
            return nullptr;

        return std::unique_ptr<AtspiBridge> (new AtspiBridge (std::move (impl)));
    }

    AtspiBridge::AtspiBridge (std::unique_ptr<Impl> i) : impl (std::move (i)) {}

    AtspiBridge::~AtspiBridge() = default;

} // namespace vtr4
