// Records that cross the bridge, with the backend's JSON keys.

export type EngineKey = 'postgresql' | 'mysql' | 'mariadb' | 'redis';

export type InstanceStatus =
  | 'stopped'
  | 'downloading'
  | 'starting'
  | 'running'
  | 'stopping'
  | 'error';

export interface Instance {
  id: string;
  name: string;
  /** An engine key; kept as plain text because the backend may know more engines than this page. */
  engine: string;
  version: string;
  port: number;
  /** One of InstanceStatus; plain text so an unknown value never breaks rendering. */
  status: string;
  data_dir: string;
  config_dir: string;
  log_dir: string;
  run_dir: string;
  pid: number;
  created_at: string;
  updated_at: string;
}

export interface CreateInstanceRequest {
  name: string;
  engine: string;
  version: string;
  port: number;
}

export interface ConnectionDetails {
  host: string;
  port: number;
  user: string;
  password: string;
  database: string;
  uri: string;
}

export type DownloadPhase = 'downloading' | 'verifying' | 'extracting' | 'initializing';

export interface DownloadProgress {
  engine: string;
  version: string;
  bytes_done: number;
  bytes_total: number;
  percent: number;
  phase: string;
  message: string;
}

export interface ReleaseInfo {
  has_update: boolean;
  mandatory: boolean;
  current_version: string;
  latest_version: string;
  min_version?: string;
  release_url: string;
  release_name: string;
  release_notes: string;
  published_at: string;
  sha256?: string;
}

export type UpdatePhase = 'idle' | 'downloading' | 'verifying' | 'ready' | 'error' | 'installing';

export interface UpdateProgress {
  phase: string;
  downloaded: number;
  total: number;
  percent: number;
  error?: string;
  target_file?: string;
  version?: string;
}

/** Backend events the page listens to, with their arguments in order. */
export interface BackendEvents {
  'instance:status': [id: string, status: string];
  'instance:error': [id: string, message: string];
  'download:progress': [progress: DownloadProgress];
  'download:complete': [engine: string, version: string];
  'download:error': [engine: string, version: string, error: string];
  'update:progress': [progress: UpdateProgress];
}

export type BackendEventName = keyof BackendEvents;
