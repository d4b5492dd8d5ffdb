/*
 * Answers AT-SPI calls and property reads from the live accessibility tree. exportInterfaces
 * registers a table of handlers for each interface. Except for the cache, a table comes with a
 * find callback: sd-bus gives it the requested path, it looks up the node and decides whether that
 * object offers the interface, and the node it returns reaches the handler as userData. The
 * handlers keep nothing between calls but read the node and its owner tree afresh. Value changes
 * are applied during the call, while actions and focus grabs are posted to the message loop and
 * run after the answer.
 */
#include "accessibility/AtspiInterfaces.h"

#include "device/Diagnostics.h"

#include <cstring>
#include <functional>

namespace vtr4::atspi
{

    namespace
    {
        using Node = AccessibleTree::Node;

        // The cache is a single object at a fixed path, so it is registered for that path alone
        // and not through the find callbacks.
        constexpr const char* cachePath = "/org/a11y/atspi/cache";

        // sd-bus hands each callback the node its find callback returned.
        Node& nodeOf (void* userData) { return *static_cast<Node*> (userData); }

        // Works only where userData is a node. The find callbacks and the cache table get the tree
        // itself as userData.
        AccessibleTree& treeOf (void* userData) { return *nodeOf (userData).owner; }

        // For answers whose length is known only while they are written, or that share code with
        // the signals. A negative result goes back to sd-bus, which answers the caller with an
        // error, so a call does not go without a reply.
        int reply (sd_bus_message* call, const std::function<int (sd_bus_message*)>& append)
        {
            sdbus::Message m;
            auto result = sd_bus_message_new_method_return (call, sdbus::Out (m));

            if (result >= 0)
                result = append (m.get());

            // With no bus given, sd-bus sends the message on the connection it was created for,
            // here the one the call came in on.
            if (result >= 0)
                result = sd_bus_send (nullptr, m.get(), nullptr);

            return result;
        }

        // Callers pass -1 when there is no such object; the client still gets a well-formed
        // reference rather than an error.
        int replyReference (sd_bus_message* call, const AccessibleTree& tree, int id)
        {
            return reply (call, [&] (sd_bus_message* m)
                          { return appendReference (m, tree, id); });
        }

        // The list has to agree with the find callbacks below: an interface named here but refused
        // there would fail as soon as a client used it. A slider with a range and no actions, for
        // instance, lists Accessible, Component and Value.
        std::vector<const char*> interfacesOf (const Node& node)
        {
            if (node.id == 0)
                return { ATSPI_DBUS_INTERFACE_ACCESSIBLE, ATSPI_DBUS_INTERFACE_APPLICATION };

            std::vector<const char*> result { ATSPI_DBUS_INTERFACE_ACCESSIBLE, ATSPI_DBUS_INTERFACE_COMPONENT };

            if (! AccessibleTree::actionsOf (node).empty())
                result.push_back (ATSPI_DBUS_INTERFACE_ACTION);

            if (AccessibleTree::rangedValue (node) != nullptr)
                result.push_back (ATSPI_DBUS_INTERFACE_VALUE);

            return result;
        }

        //==============================================================================
        // Which objects offer which interface.

        template <typename Predicate>
        int findWhere (const char* path, void* userData, void** found, Predicate predicate)
        {
            auto* node = static_cast<AccessibleTree*> (userData)->nodeAt (path);

            // Returning 0 tells sd-bus that the path does not offer this interface. found is set
            // only along with a return of 1, since sd-bus passes it on as the handler's userData.
            if (node == nullptr || ! predicate (*node))
                return 0;

            *found = node;
            return 1;
        }

        // The application object, id 0, is accepted here as well, so the Accessible handlers have
        // to cope with a node that is no control.
        int findAny (sd_bus*, const char* path, const char*, void* userData, void** found, sd_bus_error*)
        {
            return findWhere (path, userData, found, [] (const Node&)
                              { return true; });
        }

        int findApplication (sd_bus*, const char* path, const char*, void* userData, void** found, sd_bus_error*)
        {
            return findWhere (path, userData, found, [] (const Node& n)
                              { return n.id == 0; });
        }

        // The application has no place on the screen, so id 0 is refused; interfacesOf leaves
        // Component out for it too.
        int findComponent (sd_bus*, const char* path, const char*, void* userData, void** found, sd_bus_error*)
        {
            return findWhere (path, userData, found, [] (const Node& n)
                              { return n.id != 0; });
        }

        // Asked anew for each request, so a control that gains or loses its actions changes what
        // it offers without being registered again.
        int findAction (sd_bus*, const char* path, const char*, void* userData, void** found, sd_bus_error*)
        {
            return findWhere (path, userData, found, [] (const Node& n)
                              { return n.id != 0 && ! AccessibleTree::actionsOf (n).empty(); });
        }

        // The same test as in interfacesOf, with the application ruled out first.
        int findValue (sd_bus*, const char* path, const char*, void* userData, void** found, sd_bus_error*)
        {
            return findWhere (path, userData, found, [] (const Node& n)
                              { return n.id != 0 && AccessibleTree::rangedValue (n) != nullptr; });
        }

        //==============================================================================
        // org.a11y.atspi.Accessible
        int getName (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            // The temporary string lives until the end of the statement, and sd-bus copies the
            // text into the message before that.
            return sd_bus_message_append (m, "s", AccessibleTree::nameOf (nodeOf (userData)).toRawUTF8());
        }

        int getDescription (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            return sd_bus_message_append (m, "s", AccessibleTree::descriptionOf (nodeOf (userData)).toRawUTF8());
        }

        int getParent (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            auto& tree = *node.owner;

            // The application's parent is the registry, in another process, so its reference is
            // made of the name and path from the answer to Embed and not of this connection's own
            // name.
            if (node.id == 0)
                return sd_bus_message_append (m, "(so)", tree.registryName.c_str(), tree.registryPath.c_str());

            return appendReference (m, tree, tree.parentOf (node));
        }

        int getChildCount (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            // Counts the same list that GetChildren and GetChildAtIndex read, so a client may walk
            // the indices from 0 to one below this number.
            return sd_bus_message_append (m, "i", (int32_t) node.owner->childrenOf (node).size());
        }

        int getLocale (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void*, sd_bus_error*)
        {
            return sd_bus_message_append (m, "s", juce::SystemStats::getUserLanguage().toRawUTF8());
        }

        int getAccessibleId (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            // A node without a live component answers with an empty string, not an error.
            return sd_bus_message_append (m, "s", node.component != nullptr ? node.component->getComponentID().toRawUTF8() : "");
        }

        int getChildAtIndex (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            auto& tree = treeOf (userData);
            int32_t index = 0;

            if (const auto result = sd_bus_message_read (call, "i", &index); result < 0)
                return result;

            const auto children = tree.childrenOf (node);
            // The sign is checked before the cast, which would turn -1 into a huge index. With
            // three children, 2 gives the last one, while 3 and -1 both give the id -1.
            const auto id = index >= 0 && (size_t) index < children.size() ? tree.idFor (children[(size_t) index]) : -1;
            return replyReference (call, tree, id);
        }

        int getChildren (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            auto& tree = treeOf (userData);
            return reply (call, [&] (sd_bus_message* m)
                          {
                              auto result = sd_bus_message_open_container (m, 'a', "(so)");

                              // After a failed append the remaining children are skipped and the
                              // container is left open; the error is returned and the half-built
                              // message is not sent.
                              for (auto* child : tree.childrenOf (node))
                                  if (result >= 0)
                                      result = appendReference (m, tree, tree.idFor (child));

                              return result >= 0 ? sd_bus_message_close_container (m) : result; });
        }

        int getIndexInParent (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            return sd_bus_reply_method_return (call, "i", (int32_t) node.owner->indexInParent (node));
        }

        int getRelationSet (sd_bus_message* call, void*, sd_bus_error*)
        {
            // The 0 is the number of array elements that follow, so this is an empty list: no
            // relations are reported for any object.
            return sd_bus_reply_method_return (call, "a(ua(so))", 0);
        }

        int getRole (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            // The number and the name in getRoleName come from the same roleOf entry, so the two
            // cannot disagree.
            return sd_bus_reply_method_return (call, "u", (uint32_t) AccessibleTree::roleOf (nodeOf (userData)).number);
        }

        int getRoleName (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            // GetLocalizedRoleName is served by this handler too and gives the same name.
            return sd_bus_reply_method_return (call, "s", AccessibleTree::roleOf (nodeOf (userData)).name);
        }

        int getState (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            const auto states = node.owner->statesOf (node);
            // The 2 is the element count. AT-SPI spreads its state bits over two 32-bit words, the
            // lower one first: state 5 is bit 5 of the first word, state 33 is bit 1 of the
            // second.
            return sd_bus_reply_method_return (call, "au", 2, states.first, states.second);
        }

        int getAttributes (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            // Screen readers speak a value's text from this attribute, not
            // from the Value interface.
            if (auto* value = AccessibleTree::rangedValue (nodeOf (userData)))
                return sd_bus_reply_method_return (call, "a{ss}", 2, "toolkit", "JUCE", "valuetext", value->getCurrentValueAsString().toRawUTF8());

            // The number before the strings counts pairs, not strings: 1 here and 2 above. It has
            // to be changed together with the pairs, or sd-bus reads past the arguments or leaves
            // some out.
            return sd_bus_reply_method_return (call, "a{ss}", 1, "toolkit", "JUCE");
        }

        int getApplication (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            // Id 0 is the application, whichever object was asked.
            return replyReference (call, treeOf (userData), 0);
        }

        int getInterfaces (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            return reply (call, [&] (sd_bus_message* m)
                          {
                              auto result = sd_bus_message_open_container (m, 'a', "s");

                              // The names point to string literals, so they outlive the temporary
                              // list they are read from.
                              for (auto* name : interfacesOf (nodeOf (userData)))
                                  if (result >= 0)
                                      result = sd_bus_message_append (m, "s", name);

                              return result >= 0 ? sd_bus_message_close_container (m) : result; });
        }

        //==============================================================================
        // org.a11y.atspi.Application
        int getToolkitName (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void*, sd_bus_error*)
        {
            return sd_bus_message_append (m, "s", "JUCE");
        }

        int getToolkitVersion (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void*, sd_bus_error*)
        {
            return sd_bus_message_append (m, "s", juce::SystemStats::getJUCEVersion().toRawUTF8());
        }

        int getAtspiVersion (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void*, sd_bus_error*)
        {
            return sd_bus_message_append (m, "s", "2.1");
        }

        int getId (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            // Gives back what setId last stored.
            return sd_bus_message_append (m, "i", treeOf (userData).applicationId);
        }

        // The registry, and screen readers, number the applications.
        int setId (sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userData, sd_bus_error*)
        {
            // Reads straight into the tree's field. A message that does not hold an integer yields
            // a negative result, which the client gets as an error.
            return sd_bus_message_read (value, "i", &treeOf (userData).applicationId);
        }

        int getApplicationLocale (sd_bus_message* call, void*, sd_bus_error*)
        {
            // The call carries a number for the locale category, as the table's "u" shows. It is
            // not read: the answer is the user's language for every category.
            return sd_bus_reply_method_return (call, "s", juce::SystemStats::getUserLanguage().toRawUTF8());
        }

        // No private connection is offered: clients stay on the bus.
        int getApplicationBusAddress (sd_bus_message* call, void*, sd_bus_error*)
        {
            return sd_bus_reply_method_return (call, "s", "");
        }

        //==============================================================================
        // org.a11y.atspi.Value
        double valueProperty (const Node& node, const char* property)
        {
            auto* value = AccessibleTree::rangedValue (node);

            // findValue has already refused nodes without a range, but the value interface is
            // looked up again here, so the result is checked again.
            if (value == nullptr)
                return 0.0;

            const auto range = value->getRange();

            // Four properties share this getter and are told apart by name. Any name not compared
            // here falls through to the current value, so a further property in the table needs a
            // comparison of its own.
            if (std::strcmp (property, "MinimumValue") == 0)
                return range.getMinimumValue();

            if (std::strcmp (property, "MaximumValue") == 0)
                return range.getMaximumValue();

            if (std::strcmp (property, "MinimumIncrement") == 0)
                return range.getInterval();

            return value->getCurrentValue();
        }

        int getValueNumber (sd_bus*, const char*, const char*, const char* property, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            return sd_bus_message_append (m, "d", valueProperty (nodeOf (userData), property));
        }

        int getValueText (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            auto* value = AccessibleTree::rangedValue (nodeOf (userData));
            // Gives the control's own wording of its value, the same text that getAttributes sends
            // as "valuetext".
            return sd_bus_message_append (m, "s", value != nullptr ? value->getCurrentValueAsString().toRawUTF8() : "");
        }

        int setCurrentValue (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error* error)
        {
            double number = 0.0;

            if (const auto result = sd_bus_message_read (m, "d", &number); result < 0)
                return result;

            // D-Bus can carry NaN and infinity as a double, so setValue reports those apart from a
            // control that is read-only. sd_bus_error_set fills in the error and returns a
            // negative number, which makes sd-bus send that error to the client.
            switch (AccessibleTree::setValue (nodeOf (userData), number))
            {
                case AccessibleTree::ValueSet::notFinite:
                    return sd_bus_error_set (error, SD_BUS_ERROR_INVALID_ARGS, "The value is not a finite number");
                case AccessibleTree::ValueSet::readOnly:
                    return sd_bus_error_set (error, SD_BUS_ERROR_PROPERTY_READ_ONLY, "The value cannot be changed");
                case AccessibleTree::ValueSet::done:
                // Shares the success answer with done, so a new ValueSet result would be reported
                // as success until it has a case of its own.
                default:
                    return 1;
            }
        }

        //==============================================================================
        // org.a11y.atspi.Action
        int getActionCount (sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void* userData, sd_bus_error*)
        {
            // Action indices run from 0 to one below this count and follow the order of actionsOf,
            // which is read again in each handler.
            return sd_bus_message_append (m, "i", (int32_t) AccessibleTree::actionsOf (nodeOf (userData)).size());
        }

        int actionText (sd_bus_message* call, void* userData, bool name)
        {
            int32_t index = 0;

            if (const auto result = sd_bus_message_read (call, "i", &index); result < 0)
                return result;

            const auto actions = AccessibleTree::actionsOf (nodeOf (userData));
            // An index out of range gives an empty string rather than an error. So does any index
            // when name is false, which is how descriptions are answered.
            const auto* text = index >= 0 && (size_t) index < actions.size() && name ? actions[(size_t) index].name : "";
            return sd_bus_reply_method_return (call, "s", text);
        }

        int getActionName (sd_bus_message* call, void* userData, sd_bus_error*) { return actionText (call, userData, true); }
        // The table uses this for GetKeyBinding as well, so an action's description and its key
        // binding both read as empty.
        int getActionDescription (sd_bus_message* call, void* userData, sd_bus_error*) { return actionText (call, userData, false); }

        int getActions (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            return reply (call, [&] (sd_bus_message* m)
                          {
                              auto result = sd_bus_message_open_container (m, 'a', "(sss)");

                              for (const auto& action : AccessibleTree::actionsOf (nodeOf (userData)))
                                  if (result >= 0)
                                      result = sd_bus_message_append (m, "(sss)", action.name, action.name, "");

                              return result >= 0 ? sd_bus_message_close_container (m) : result; });
        }

        int doAction (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            int32_t index = 0;

            if (const auto result = sd_bus_message_read (call, "i", &index); result < 0)
                return result;

            auto& node = nodeOf (userData);
            // A fresh list, so the index means the action at that place now, which may differ from
            // what the client saw if the control has changed since.
            const auto actions = AccessibleTree::actionsOf (node);

            // A bad index is answered with false, not with a bus error.
            if (index < 0 || (size_t) index >= actions.size())
                return sd_bus_reply_method_return (call, "b", 0);

            // Run from the message loop, after the answer: an action may
            // open a window or a menu, which must not happen inside the
            // bus's dispatch.
            juce::MessageManager::callAsync ([component = node.component, type = actions[(size_t) index].type]
                                             {
                                                 // The component may be deleted between the answer
                                                 // and this run; node.component is then null in the
                                                 // captured copy too, and nothing happens. The
                                                 // handler is fetched only now, because a pointer
                                                 // taken earlier could have gone stale.
                                                 if (component != nullptr)
                                                     if (auto* handler = component->getAccessibilityHandler())
                                                         handler->getActions().invoke (type); });
            // True means that the action was found and posted, not that it has run.
            return sd_bus_reply_method_return (call, "b", 1);
        }

        //==============================================================================
        // org.a11y.atspi.Component
        int readPoint (sd_bus_message* call, Node& node, juce::Point<int>& point)
        {
            int32_t x = 0, y = 0;
            // The type says what the client's coordinates are measured from.
            uint32_t type = 0;

            if (const auto result = sd_bus_message_read (call, "iiu", &x, &y, &type); result < 0)
                return result;

            // From here on the point is in screen coordinates whatever the client used, so callers
            // need not look at the type.
            point = node.owner->screenPoint (node, x, y, type);
            return 0;
        }

        int contains (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            juce::Point<int> point;

            if (const auto result = readPoint (call, node, point); result < 0)
                return result;

            // The extents are asked for in screen coordinates because readPoint has converted the
            // point to those. The right and bottom edges lie outside: with x 100 and width 40, 139
            // is inside and 140 is not.
            return sd_bus_reply_method_return (call, "b", node.owner->extentsOf (node, ATSPI_COORD_TYPE_SCREEN).contains (point) ? 1 : 0);
        }

        int getAccessibleAtPoint (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            juce::Point<int> point;

            if (const auto result = readPoint (call, node, point); result < 0)
                return result;

            // Stays -1, no object, when there is no handler or no child lies at the point.
            auto id = -1;

            if (auto* handler = node.handler())
            {
                // AT-SPI points are in physical pixels, the framework's hit test works in logical
                // ones. On a single display at scale 2, the point 300, 200 is looked up as 150,
                // 100.
                const auto logical = juce::Desktop::getInstance().getDisplays().physicalToLogical (point);

                // The handler itself may come back when the point is on it but on none of its
                // children; that counts as no child.
                if (auto* child = handler->getChildAt (logical); child != nullptr && child != handler)
                    id = node.owner->idFor (child);
            }

            return replyReference (call, *node.owner, id);
        }

        int getExtents (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            uint32_t type = 0;

            if (const auto result = sd_bus_message_read (call, "u", &type); result < 0)
                return result;

            const auto r = node.owner->extentsOf (node, type);
            // Extents go out as one struct of four numbers, whereas getPosition and getSize send
            // two separate ones. The signatures have to match those in componentTable.
            return sd_bus_reply_method_return (call, "(iiii)", r.getX(), r.getY(), r.getWidth(), r.getHeight());
        }

        int getPosition (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            uint32_t type = 0;

            if (const auto result = sd_bus_message_read (call, "u", &type); result < 0)
                return result;

            const auto r = node.owner->extentsOf (node, type);
            return sd_bus_reply_method_return (call, "ii", r.getX(), r.getY());
        }

        int getSize (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            // The size does not depend on the origin, and the call brings no coordinate type, so
            // screen coordinates will do.
            const auto r = node.owner->extentsOf (node, ATSPI_COORD_TYPE_SCREEN);
            return sd_bus_reply_method_return (call, "ii", r.getWidth(), r.getHeight());
        }

        int getLayer (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            // Windows are in the window layer, everything in them in the widget layer.
            const auto& node = nodeOf (userData);
            // Being on the desktop is what makes a component a window here. A node whose component
            // has gone falls into the widget layer.
            const auto onDesktop = node.component != nullptr && node.component->isOnDesktop();
            return sd_bus_reply_method_return (call, "u", (uint32_t) (onDesktop ? ATSPI_LAYER_WINDOW : ATSPI_LAYER_WIDGET));
        }

        int getMdiZOrder (sd_bus_message* call, void*, sd_bus_error*)
        {
            // -1 stands for no position in an MDI stack; getLayer reports nothing but the window
            // and widget layers.
            return sd_bus_reply_method_return (call, "n", (int16_t) -1);
        }

        int grabFocus (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            auto& node = nodeOf (userData);
            // Taking the focus can call AtspiEvents::globalFocusChanged, which sends and flushes
            // on this same bus. Posting it keeps that out of the dispatch of this call.
            juce::MessageManager::callAsync ([component = node.component]
                                             {
                                                 if (component != nullptr)
                                                     if (auto* handler = component->getAccessibilityHandler())
                                                         handler->grabFocus(); });
            // Tells only that there is a handler to ask. Whether it really takes the focus shows
            // later, in the focus events.
            return sd_bus_reply_method_return (call, "b", node.handler() != nullptr ? 1 : 0);
        }

        int getAlpha (sd_bus_message* call, void* userData, sd_bus_error*)
        {
            const auto& node = nodeOf (userData);
            // A node without a live component is reported as fully opaque.
            return sd_bus_reply_method_return (call, "d", node.component != nullptr ? (double) node.component->getAlpha() : 1.0);
        }

        //==============================================================================
        // org.a11y.atspi.Cache: the items are not handed out ahead. Clients
        // then ask every object for what they need, and nothing they hold
        // can go stale between events.
        int getItems (sd_bus_message* call, void*, sd_bus_error*)
        {
            // An empty array, with 0 as its count. The element type has to stay the same as in
            // cacheTable, where the method's result is declared.
            return sd_bus_reply_method_return (call, "a((so)(so)(so)iiassusau)", 0);
        }

        //==============================================================================
        const sd_bus_vtable accessibleTable[] = {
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

        // The properties marked constant keep their value for as long as the application runs, and
        // sd-bus tells clients so. Id is not marked, since a client may write it.
        const sd_bus_vtable applicationTable[] = {
            SD_BUS_VTABLE_START (0),
            SD_BUS_PROPERTY ("ToolkitName", "s", getToolkitName, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY ("Version", "s", getToolkitVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY ("AtspiVersion", "s", getAtspiVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_WRITABLE_PROPERTY ("Id", "i", getId, setId, 0, 0),
            SD_BUS_METHOD ("GetLocale", "u", "s", getApplicationLocale, 0),
            SD_BUS_METHOD ("GetApplicationBusAddress", "", "s", getApplicationBusAddress, 0),
            SD_BUS_VTABLE_END
        };

        // The first 0 after a getter, or after the setter, is an offset that sd-bus adds to the
        // node pointer before the handler gets it. It has to stay 0, because nodeOf expects the
        // node itself. The second 0 sets no flags, so no change signal is promised; AtspiEvents
        // tells of new values instead.
        const sd_bus_vtable valueTable[] = {
            SD_BUS_VTABLE_START (0),
            SD_BUS_PROPERTY ("MinimumValue", "d", getValueNumber, 0, 0),
            SD_BUS_PROPERTY ("MaximumValue", "d", getValueNumber, 0, 0),
            SD_BUS_PROPERTY ("MinimumIncrement", "d", getValueNumber, 0, 0),
            SD_BUS_WRITABLE_PROPERTY ("CurrentValue", "d", getValueNumber, setCurrentValue, 0, 0),
            SD_BUS_PROPERTY ("Text", "s", getValueText, 0, 0),
            SD_BUS_VTABLE_END
        };

        // Calls that take an index read it as "i" in their handler, so the input signature here
        // and the read there have to be changed together.
        const sd_bus_vtable actionTable[] = {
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

        // Findable only for nodes other than the application, so these handlers never see id 0.
        const sd_bus_vtable componentTable[] = {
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

        // The one table whose handler gets the tree and not a node as userData; nodeOf must not be
        // used in a handler added here.
        const sd_bus_vtable cacheTable[] = {
            SD_BUS_VTABLE_START (0),
            SD_BUS_METHOD ("GetItems", "", "a((so)(so)(so)iiassusau)", getItems, 0),
            SD_BUS_SIGNAL ("AddAccessible", "((so)(so)(so)iiassusau)", 0),
            SD_BUS_SIGNAL ("RemoveAccessible", "(so)", 0),
            SD_BUS_VTABLE_END
        };
    } // namespace

    //==============================================================================
    bool exportInterfaces (sd_bus* bus, AccessibleTree& tree, std::vector<sdbus::Slot>& slots, juce::String& reason)
    {
        // Keeps an interface's name, its handlers and the test for which nodes offer it together,
        // so that a new interface is one more entry in the list below.
        struct Export
        {
            const char* interface;
            const sd_bus_vtable* table;
            sd_bus_object_find_t find;
        };

        for (const auto& e : { Export { ATSPI_DBUS_INTERFACE_ACCESSIBLE, accessibleTable, findAny },
                               Export { ATSPI_DBUS_INTERFACE_APPLICATION, applicationTable, findApplication },
                               Export { ATSPI_DBUS_INTERFACE_VALUE, valueTable, findValue },
                               Export { ATSPI_DBUS_INTERFACE_ACTION, actionTable, findAction },
                               Export { ATSPI_DBUS_INTERFACE_COMPONENT, componentTable, findComponent } })
        {
            sdbus::Slot slot;

            // A fallback table covers the paths below the prefix, so controls can come and go
            // without being registered one by one. sd-bus keeps the tree pointer for the find
            // callbacks, so the tree has to outlive the slots.
            if (const auto error = sd_bus_add_fallback_vtable (bus, sdbus::Out (slot), AccessibleTree::accessiblePrefix, e.interface, e.table, e.find, &tree); error < 0)
            {
                reason = juce::String ("cannot export ") + e.interface + ": " + sdbus::describe (error);
                // Slots added before the failure stay in the vector; the caller clears them to
                // withdraw what was already exported.
                return false;
            }

            // The registration lasts as long as its slot, so the slot is moved to the caller's
            // list instead of ending with this pass of the loop.
            slots.push_back (std::move (slot));
        }

        sdbus::Slot slot;

        // There is no find callback here, so the tree given as the last argument reaches the
        // handler unchanged.
        if (const auto error = sd_bus_add_object_vtable (bus, sdbus::Out (slot), cachePath, ATSPI_DBUS_INTERFACE_CACHE, cacheTable, &tree); error < 0)
        {
            reason = "cannot export the cache: " + sdbus::describe (error);
            return false;
        }

        slots.push_back (std::move (slot));
        return true;
    }

    int appendReference (sd_bus_message* message, const AccessibleTree& tree, int id)
    {
        // The bus name goes with the path because a path alone means nothing to a client that
        // talks to several applications.
        return sd_bus_message_append (message, "(so)", tree.busName.c_str(), AccessibleTree::pathOf (id).c_str());
    }

    void debugLine (const juce::String& line)
    {
        // The check is made here, so callers need not make it; their text is put together even
        // when diagnostics are off.
        if (diagnosticsEnabled())
            diagnosticLine ("Accessibility: " + line);
    }

} // namespace vtr4::atspi
