// The records the service's REST API answers with and takes, declared once
// for the call modules beside this one (JSDoc only: nothing runs here).
// Fields are those the UI reads; the service may send more.

/**
 * One stream of the list and of the `dp` pushes.
 * @typedef {object} DisplayProcess
 * @property {number} id
 * @property {string} name
 * @property {string} [group]
 * @property {number} profile_id
 * @property {boolean} is_active
 * @property {number} [server_id] 0 or missing: here
 * @property {{ time?: string, action?: number } | null} [next_cron]
 * @property {{ pid: number, cpu?: number, uptime?: string } | null} [state] null while not running
 * @property {boolean} [is_direct_profile]
 */

/**
 * A stream's stored description, as the editor reads and saves it.
 * @typedef {object} ProcDesc
 * @property {number} id
 * @property {string} name
 * @property {string} group
 * @property {number} profile
 * @property {{ variables_values: { desc: string, val: string }[] }} variables_value
 * @property {boolean} is_active
 * @property {number} restart_time -1: no restart on a crash
 * @property {number} [restart_limit]
 * @property {number} server_id
 * @property {{ process_actions: { action: number, cron_time: string }[] }} actions
 * @property {object} [triggers]
 * @property {object | null} monitoring
 * @property {boolean} [is_direct_profile]
 * @property {string} [direct_command]
 */

/**
 * An ffmpeg command template.
 * @typedef {object} Profile
 * @property {string} name
 * @property {string} command
 * @property {number | null} application an alternative application's id; null: the main one
 * @property {{ Variable?: object[] } | null} variable derived by the service from the command
 * @property {string} [profile_type] "manual" (also when missing) or "constructor"
 */

/**
 * @typedef {object} ProfileListElement
 * @property {number} id
 * @property {Profile | null} profile
 */

/**
 * One output line of a stream; `id` is 0 in pushes, the row id when read back.
 * @typedef {object} LogRecord
 * @property {number} id
 * @property {number} source_id
 * @property {string} message
 * @property {number} event
 * @property {string} timestamp RFC 3339
 */

/**
 * The body of the log query.
 * @typedef {object} LogFilter
 * @property {string} filter
 * @property {string | null} from
 * @property {string | null} to
 */

/**
 * A start (1) or end (2) of a stream's run.
 * @typedef {object} StreamEvent
 * @property {number} id
 * @property {number} source_id
 * @property {number} event
 * @property {string} timestamp
 */

/**
 * The report of one ended run.
 * @typedef {object} Report
 * @property {number} id
 * @property {string} process_name
 * @property {string} time_stamp_start
 * @property {string} time_stamp_end
 * @property {{ id: number, message: string }[]} lines
 */

/**
 * A child server as lists and pushes show it.
 * @typedef {object} DisplayServer
 * @property {number} id
 * @property {string} name
 * @property {string} ip
 * @property {number} port
 * @property {string} status_code "Online" or "Offline"
 * @property {object | null} [metrics]
 */

/**
 * A child server's stored record, as its editor saves it.
 * @typedef {object} Server
 * @property {number} id
 * @property {string} name
 * @property {string} ip
 * @property {number} port
 * @property {string} api_key
 */

/**
 * @typedef {object} CustomTrigger
 * @property {number} id
 * @property {string} name
 * @property {string} text
 * @property {boolean} regular
 */

/**
 * A trigger of the list; built-in ones are `static`.
 * @typedef {object} TriggerListEntry
 * @property {number} id
 * @property {string} name
 * @property {boolean} [static]
 */

/**
 * A stream's box in a trigger's channel list.
 * @typedef {object} TriggerChannel
 * @property {number} id
 * @property {string} name
 * @property {boolean} seted whether the trigger is attached to it
 */

/**
 * A folder of the file area.
 * @typedef {object} FolderListing
 * @property {string} path the folder shown
 * @property {object[]} folders
 * @property {object[]} files
 */

/**
 * The settings view (the store with the UI's preferences).
 * @typedef {object} SettingsView
 * @property {object} [client_interfaces]
 * @property {object} [auto_input]
 * @property {number} [start_delay]
 */

export {}
