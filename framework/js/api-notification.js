// Page API of the notification plugin: window.__ATRIUM__.notification. Does nothing without the
// core page API.
(function () {
  "use strict";
  const core = window.__ATRIUM__;
  if (!core || Object.prototype.hasOwnProperty.call(core, "notification")) return;
  const call = (command, args) => core.invoke("plugin:notification|" + command, args || {});
  const isBytes = (m) => ArrayBuffer.isView(m) || Object.prototype.toString.call(m) === "[object ArrayBuffer]";
  const decode = (message) => (isBytes(message) ? JSON.parse(new TextDecoder().decode(message)) : message);
  const asOptions = (options) => (typeof options === "string" ? { title: options } : options || {});
  const listen = (event, handler) =>
    call("register_listener", { event, handler: new core.Channel((message) => handler(decode(message))) });

  const notification = {
    isPermissionGranted: () => call("is_permission_granted"),
    // Resolves to "granted", "denied" or "default".
    requestPermission: () => call("request_permission"),
    checkPermissions: () => call("check_permissions"),
    permissionState: () => call("permission_state"),
    // Shows a notification: a title text or {title, body, icon, id, channelId, actionTypeId, ...}.
    sendNotification: (options) => call("notify", { options: asOptions(options) }),
    show: (options) => call("show", { options: asOptions(options) }),
    batch: (notifications) => call("batch", { notifications: notifications.map(asOptions) }),
    registerActionTypes: (types) => call("register_action_types", { types }),
    pending: () => call("get_pending"),
    cancel: (ids) => call("cancel", { notifications: ids }),
    active: () => call("get_active"),
    removeActive: (notifications) => call("remove_active", { notifications }),
    createChannel: (channel) => call("create_channel", { ...channel }),
    removeChannel: (id) => call("delete_channel", { id }),
    channels: () => call("list_channels"),
    onNotificationReceived: (handler) => listen("notification", handler),
    onAction: (handler) => listen("actionPerformed", handler),
  };
  Object.defineProperty(core, "notification", { value: Object.freeze(notification), enumerable: true });
})();
