declare module 'clientjs' {
  export class ClientJS {
    getFingerprint(): number
  }
}
